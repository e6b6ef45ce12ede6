#include "database/rows.h"

#include <nlohmann/json.hpp>

namespace zembrit::database {

// Reads one column into `target`, returning the conversion error from the enclosing function.
#define READ_COLUMN(target, expr)                           \
  do {                                                      \
    auto value_ = (expr);                                   \
    if (!value_) return std::unexpected(value_.error());    \
    target = std::move(*value_);                            \
  } while (false)

Result<PrintJob> print_job_from_row(const Row& row) {
  PrintJob job;
  READ_COLUMN(job.id, row.int64(0));
  READ_COLUMN(job.name, row.text(1));
  std::optional<std::int64_t> printer_id;
  READ_COLUMN(printer_id, row.optional_int64(2));
  job.printer_id = printer_id.value_or(0);
  READ_COLUMN(job.printer_name, row.text(3));
  READ_COLUMN(job.preset_id, row.optional_int64(4));
  READ_COLUMN(job.preset_name, row.optional_text(5));
  READ_COLUMN(job.status, row.text(6));
  READ_COLUMN(job.error, row.optional_text(7));
  std::string document_path;
  std::string mime_type;
  READ_COLUMN(document_path, row.text(8));
  READ_COLUMN(mime_type, row.text(9));
  job.document = Document::from_stored_path(std::move(document_path), std::move(mime_type));
  READ_COLUMN(job.pages, row.int64(10));
  READ_COLUMN(job.via, row.optional_text(11));
  READ_COLUMN(job.options.copies, row.uint32(12));
  READ_COLUMN(job.options.collate, row.boolean(13));
  READ_COLUMN(job.options.color, row.boolean(14));
  READ_COLUMN(job.options.duplex, row.boolean(15));
  READ_COLUMN(job.options.media_size, row.text(16));
  READ_COLUMN(job.options.orientation, row.text(17));
  READ_COLUMN(job.options.quality, row.text(18));
  std::int32_t scale = 0;
  READ_COLUMN(scale, row.int32(19));
  if (scale < 0) {
    return failf("Conversion error in column 19 ({}): {} is negative", row.column_name(19), scale);
  }
  job.options.scale = static_cast<std::uint32_t>(scale);
  READ_COLUMN(job.cloud_job_id, row.optional_int64(20));
  READ_COLUMN(job.created_at, row.text(21));
  READ_COLUMN(job.updated_at, row.text(22));
  job.new_record = false;
  return job;
}

Result<Printer> printer_from_row(const Row& row) {
  Printer printer;
  READ_COLUMN(printer.id, row.int64(0));
  READ_COLUMN(printer.name, row.text(1));
  READ_COLUMN(printer.model, row.text(2));
  READ_COLUMN(printer.path, row.text(3));
  READ_COLUMN(printer.uri, row.text(4));
  READ_COLUMN(printer.device_uri, row.optional_text(5));
  READ_COLUMN(printer.state, row.text(6));
  std::string media;
  READ_COLUMN(media, row.text(7));
  READ_COLUMN(printer.media_supported, media_from_json_text(media));
  READ_COLUMN(printer.shared, row.boolean(8));
  READ_COLUMN(printer.is_default, row.boolean(9));
  READ_COLUMN(printer.pseudo, row.boolean(10));
  READ_COLUMN(printer.description, row.optional_text(11));
  READ_COLUMN(printer.location, row.optional_text(12));
  READ_COLUMN(printer.uuid, row.text(13));
  READ_COLUMN(printer.created_at, row.text_or_empty(14));
  READ_COLUMN(printer.updated_at, row.text_or_empty(15));
  return printer;
}

Result<PrintPreset> preset_from_row(const Row& row) {
  PrintPreset preset;
  READ_COLUMN(preset.id, row.int64(0));
  READ_COLUMN(preset.name, row.text(1));
  READ_COLUMN(preset.description, row.optional_text(2));
  READ_COLUMN(preset.shared, row.boolean(3));
  READ_COLUMN(preset.is_default, row.boolean(4));
  READ_COLUMN(preset.printer, row.optional_text(5));
  READ_COLUMN(preset.options.copies, row.uint32(6));
  READ_COLUMN(preset.options.collate, row.boolean(7));
  READ_COLUMN(preset.options.color, row.boolean(8));
  READ_COLUMN(preset.options.duplex, row.boolean(9));
  READ_COLUMN(preset.options.media_size, row.text(10));
  READ_COLUMN(preset.options.orientation, row.text(11));
  READ_COLUMN(preset.options.quality, row.text(12));
  READ_COLUMN(preset.options.scale, row.uint32(13));
  READ_COLUMN(preset.created_at, row.text_or_empty(14));
  READ_COLUMN(preset.updated_at, row.text_or_empty(15));
  return preset;
}

#undef READ_COLUMN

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
