#include "database/rows.h"

#include <nlohmann/json.hpp>

#include "database/columns.h"
#include "types/record_fields.h"

namespace zembrit::database {

namespace {

// One column into a field, by the field's type.
template <class V>
Result<> read_column(const Row& row, int column, V& out) {
  if constexpr (std::is_same_v<V, bool>) {
    out = ZEMBRIT_TRY(row.boolean(column));
  } else if constexpr (std::is_same_v<V, std::uint32_t>) {
    out = ZEMBRIT_TRY(row.uint32(column));
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    out = ZEMBRIT_TRY(row.int64(column));
  } else if constexpr (std::is_same_v<V, std::optional<std::int64_t>>) {
    out = ZEMBRIT_TRY(row.optional_int64(column));
  } else if constexpr (std::is_same_v<V, std::string>) {
    out = ZEMBRIT_TRY(row.text(column));
  } else {
    static_assert(std::is_same_v<V, std::optional<std::string>>, "a field type the rows do not hold");
    out = ZEMBRIT_TRY(row.optional_text(column));
  }
  return {};
}

// Reads the fields of `record` from column `first` on, in field order: `read(field, column)`
// reads one field and moves `column` past the columns it takes.
template <class T, class Read>
Result<> read_fields(int first, Read read) {
  Result<> result;
  int column = first;
  record_fields::for_each<T>([&](auto field) {
    if (result) result = read(field, column);
  });
  return result;
}

// The options' fields from column `first` on, one column each in field order ("options_copies",
// ...). The scale column is stored differently by the two tables that hold options: `read_scale`
// reads it.
template <class ReadScale>
Result<> read_options(const Row& row, int first, PrintOptions& options, ReadScale read_scale) {
  return read_fields<PrintOptions>(first, [&](auto field, int& column) -> Result<> {
    const int at = column++;
    if constexpr (record_fields::is<decltype(field), &PrintOptions::scale>()) {
      return read_scale(at, options.scale);
    } else {
      return read_column(row, at, options.*field.pointer);
    }
  });
}

// Calls `f(column, value)` for every stored column of a job in the order of kPrintJobColumns, the
// value as it is written: printer id 0 as none (the foreign key admits no 0), the document as its
// path and MIME type, the options one column each. created_at and updated_at give `now`.
template <class F>
void for_each_job_column(const PrintJob& job, const std::string& now, F&& f) {
  constexpr auto kNames = columns::names<PrintJob>();
  std::size_t at = 0;
  auto column = [&](const auto& value) { f(kNames[at++], value); };
  record_fields::for_each<PrintJob>([&](auto field) {
    using D = decltype(field);
    if constexpr (record_fields::is<D, &PrintJob::new_record>()) {
      // not stored
    } else if constexpr (record_fields::is<D, &PrintJob::printer_id>()) {
      column(job.printer_id == 0 ? std::optional<std::int64_t>() : std::optional<std::int64_t>(job.printer_id));
    } else if constexpr (record_fields::is<D, &PrintJob::document>()) {
      column(job.document.path);  // document_url holds the path
      column(job.document.mime_type);
    } else if constexpr (record_fields::is<D, &PrintJob::options>()) {
      record_fields::for_each<PrintOptions>([&](auto option) { column(job.options.*option.pointer); });
    } else if constexpr (record_fields::is<D, &PrintJob::created_at>() || record_fields::is<D, &PrintJob::updated_at>()) {
      column(now);
    } else {
      column(job.*field.pointer);
    }
  });
}

bool written_by(JobWrite kind, std::string_view column) {
  if (column == "id") return false;
  return kind == JobWrite::Insert || (column != "via" && column != "created_at");
}

}  // namespace

const std::string& print_job_write_columns(JobWrite kind) {
  static const auto make = [](JobWrite k) {
    std::string out;
    for (std::string_view column : columns::names<PrintJob>()) {
      if (!written_by(k, column)) continue;
      if (!out.empty()) out += ", ";
      out += column;
    }
    return out;
  };
  static const std::string insert = make(JobWrite::Insert);
  static const std::string update = make(JobWrite::Update);
  return kind == JobWrite::Insert ? insert : update;
}

Result<int> bind_print_job(Statement& stmt, JobWrite kind, const PrintJob& job, const std::string& now) {
  Result<> result;
  int index = 0;
  for_each_job_column(job, now, [&](std::string_view column, const auto& value) {
    if (!result || !written_by(kind, column)) return;
    result = stmt.bind(++index, value);
  });
  if (!result) return std::unexpected(result.error());
  return index;
}

Result<PrintJob> print_job_from_row(const Row& row) {
  PrintJob job;
  ZEMBRIT_TRY(read_fields<PrintJob>(0, [&](auto field, int& column) -> Result<> {
    using D = decltype(field);
    if constexpr (record_fields::is<D, &PrintJob::new_record>()) {
      return {};  // not stored: false
    } else if constexpr (record_fields::is<D, &PrintJob::printer_id>()) {
      job.printer_id = ZEMBRIT_TRY(row.optional_int64(column++)).value_or(0);
      return {};
    } else if constexpr (record_fields::is<D, &PrintJob::document>()) {
      // document_url holds the path, document_mime_type the MIME type.
      std::string path = ZEMBRIT_TRY(row.text(column++));
      std::string mime_type = ZEMBRIT_TRY(row.text(column++));
      job.document = Document::from_stored_path(std::move(path), std::move(mime_type));
      return {};
    } else if constexpr (record_fields::is<D, &PrintJob::options>()) {
      const int first = column;
      column += static_cast<int>(record_fields::kCount<PrintOptions>);
      return read_options(row, first, job.options, [&](int at, std::uint32_t& out) -> Result<> {
        const std::int32_t scale = ZEMBRIT_TRY(row.int32(at));
        if (scale < 0) return failf("Conversion error in column {} ({}): {} is negative", at, row.column_name(at), scale);
        out = static_cast<std::uint32_t>(scale);
        return {};
      });
    } else {
      return read_column(row, column++, job.*field.pointer);
    }
  }));
  return job;
}

Result<Printer> printer_from_row(const Row& row) {
  Printer printer;
  ZEMBRIT_TRY(read_fields<Printer>(0, [&](auto field, int& column) -> Result<> {
    using D = decltype(field);
    const int at = column++;
    if constexpr (record_fields::is<D, &Printer::media_supported>()) {
      const std::string media = ZEMBRIT_TRY(row.text(at));
      printer.media_supported = ZEMBRIT_TRY(media_from_json_text(media));
      return {};
    } else if constexpr (record_fields::is<D, &Printer::created_at>() || record_fields::is<D, &Printer::updated_at>()) {
      printer.*field.pointer = ZEMBRIT_TRY(row.text_or_empty(at));  // columns added later: may be NULL
      return {};
    } else {
      return read_column(row, at, printer.*field.pointer);
    }
  }));
  return printer;
}

Result<PrintPreset> preset_from_row(const Row& row) {
  PrintPreset preset;
  ZEMBRIT_TRY(read_fields<PrintPreset>(0, [&](auto field, int& column) -> Result<> {
    using D = decltype(field);
    if constexpr (record_fields::is<D, &PrintPreset::options>()) {
      const int first = column;
      column += static_cast<int>(record_fields::kCount<PrintOptions>);
      return read_options(row, first, preset.options, [&](int at, std::uint32_t& scale) { return read_column(row, at, scale); });
    } else if constexpr (record_fields::is<D, &PrintPreset::created_at>() || record_fields::is<D, &PrintPreset::updated_at>()) {
      preset.*field.pointer = ZEMBRIT_TRY(row.text_or_empty(column++));  // columns added later: may be NULL
      return {};
    } else {
      return read_column(row, column++, preset.*field.pointer);
    }
  }));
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
