#include "database/rows.h"

#include <nlohmann/json.hpp>

namespace zembrit::database {

namespace {

// Copies, collate, color, duplex, media size, orientation and quality, in columns `first` on.
// The scale column after them is stored differently by the two tables that hold options.
Result<> read_options_but_scale(const Row& row, int first, PrintOptions& options) {
  options.copies = ZEMBRIT_TRY(row.uint32(first));
  options.collate = ZEMBRIT_TRY(row.boolean(first + 1));
  options.color = ZEMBRIT_TRY(row.boolean(first + 2));
  options.duplex = ZEMBRIT_TRY(row.boolean(first + 3));
  options.media_size = ZEMBRIT_TRY(row.text(first + 4));
  options.orientation = ZEMBRIT_TRY(row.text(first + 5));
  options.quality = ZEMBRIT_TRY(row.text(first + 6));
  return {};
}

}  // namespace

Result<PrintJob> print_job_from_row(const Row& row) {
  PrintJob job;
  job.id = ZEMBRIT_TRY(row.int64(0));
  job.name = ZEMBRIT_TRY(row.text(1));
  job.printer_id = ZEMBRIT_TRY(row.optional_int64(2)).value_or(0);
  job.printer_name = ZEMBRIT_TRY(row.text(3));
  job.preset_id = ZEMBRIT_TRY(row.optional_int64(4));
  job.preset_name = ZEMBRIT_TRY(row.optional_text(5));
  job.status = ZEMBRIT_TRY(row.text(6));
  job.error = ZEMBRIT_TRY(row.optional_text(7));
  std::string document_path = ZEMBRIT_TRY(row.text(8));
  std::string mime_type = ZEMBRIT_TRY(row.text(9));
  job.document = Document::from_stored_path(std::move(document_path), std::move(mime_type));
  job.pages = ZEMBRIT_TRY(row.int64(10));
  job.via = ZEMBRIT_TRY(row.optional_text(11));
  ZEMBRIT_TRY(read_options_but_scale(row, 12, job.options));
  const std::int32_t scale = ZEMBRIT_TRY(row.int32(19));
  if (scale < 0) {
    return failf("Conversion error in column 19 ({}): {} is negative", row.column_name(19), scale);
  }
  job.options.scale = static_cast<std::uint32_t>(scale);
  job.cloud_job_id = ZEMBRIT_TRY(row.optional_int64(20));
  job.created_at = ZEMBRIT_TRY(row.text(21));
  job.updated_at = ZEMBRIT_TRY(row.text(22));
  job.new_record = false;
  return job;
}

Result<Printer> printer_from_row(const Row& row) {
  Printer printer;
  printer.id = ZEMBRIT_TRY(row.int64(0));
  printer.name = ZEMBRIT_TRY(row.text(1));
  printer.model = ZEMBRIT_TRY(row.text(2));
  printer.path = ZEMBRIT_TRY(row.text(3));
  printer.uri = ZEMBRIT_TRY(row.text(4));
  printer.device_uri = ZEMBRIT_TRY(row.optional_text(5));
  printer.state = ZEMBRIT_TRY(row.text(6));
  const std::string media = ZEMBRIT_TRY(row.text(7));
  printer.media_supported = ZEMBRIT_TRY(media_from_json_text(media));
  printer.shared = ZEMBRIT_TRY(row.boolean(8));
  printer.is_default = ZEMBRIT_TRY(row.boolean(9));
  printer.pseudo = ZEMBRIT_TRY(row.boolean(10));
  printer.description = ZEMBRIT_TRY(row.optional_text(11));
  printer.location = ZEMBRIT_TRY(row.optional_text(12));
  printer.uuid = ZEMBRIT_TRY(row.text(13));
  printer.created_at = ZEMBRIT_TRY(row.text_or_empty(14));
  printer.updated_at = ZEMBRIT_TRY(row.text_or_empty(15));
  return printer;
}

Result<PrintPreset> preset_from_row(const Row& row) {
  PrintPreset preset;
  preset.id = ZEMBRIT_TRY(row.int64(0));
  preset.name = ZEMBRIT_TRY(row.text(1));
  preset.description = ZEMBRIT_TRY(row.optional_text(2));
  preset.shared = ZEMBRIT_TRY(row.boolean(3));
  preset.is_default = ZEMBRIT_TRY(row.boolean(4));
  preset.printer = ZEMBRIT_TRY(row.optional_text(5));
  ZEMBRIT_TRY(read_options_but_scale(row, 6, preset.options));
  preset.options.scale = ZEMBRIT_TRY(row.uint32(13));
  preset.created_at = ZEMBRIT_TRY(row.text_or_empty(14));
  preset.updated_at = ZEMBRIT_TRY(row.text_or_empty(15));
  return preset;
}

std::string media_to_json_text(const std::vector<std::string>& media) {
  // Invalid UTF-8 is replaced rather than thrown on: the list still stores.
  return nlohmann::json(media).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<std::string>> media_from_json_text(std::string_view text) {
  try {
    auto value = nlohmann::json::parse(text);
    if (!value.is_array()) return fail("media_supported: expected a JSON array of strings");
    std::vector<std::string> media;
    media.reserve(value.size());
    for (const auto& item : value) {
      if (!item.is_string()) return fail("media_supported: expected a JSON array of strings");
      media.push_back(item.get<std::string>());
    }
    return media;
  } catch (const nlohmann::json::exception& e) {
    return failf("media_supported: {}", e.what());
  }
}

}  // namespace zembrit::database
