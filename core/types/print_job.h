#pragma once
// One print job as it moves through the engine (queue, events, database, scripts).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "types/document.h"
#include "types/json_error.h"
#include "types/print_options.h"

#include "types/debug.h"
#include "types/describe.h"

namespace zembrit {

struct PrintJob {
  std::int64_t id = 0;  // below 1: not saved yet
  std::string name = "Untitled Job";
  std::int64_t printer_id = 0;
  std::string printer_name;
  std::optional<std::int64_t> preset_id;
  std::optional<std::string> preset_name;
  std::string status = "pending";
  std::optional<std::string> error;
  Document document;  // default: empty url, path and mime_type, no data
  std::int64_t pages = 0;
  std::optional<std::string> via;  // "cloud", "api", "ipp", "ui"
  PrintOptions options;
  std::optional<std::int64_t> cloud_job_id;
  std::string created_at;  // RFC 3339
  std::string updated_at;  // RFC 3339
  bool new_record = false;  // the database has just created the row of a cloud job

  // A job holding every documented default.
  static PrintJob defaults() { return {}; }

  // Strict read of a request body: an object (missing keys take defaults, unknown keys are
  // skipped, a repeated key fails) or a positional array. Text after the first complete value is
  // not looked at. A failure names the failing value's path, the reason and the line and column
  // ("options.copies: invalid value: integer `-1`, expected u32 at line 1 column 24").
  static std::expected<PrintJob, JsonError> from_json(std::string_view body);

  // One line of compact JSON with all 16 keys in declaration order.
  std::string to_json_text() const;

  bool operator==(const PrintJob&) const = default;
};

ZEMBRIT_DESCRIBE_RECORD(PrintJob, (id, name, printer_id, printer_name, preset_id, preset_name, status, error, document,
                                   pages, via, options, cloud_job_id, created_at, updated_at, new_record))

// PrintJob { id: .., name: "..", ... } with 14 fields: cloud_job_id and new_record are not shown.
void fmt_debug(const PrintJob& job, std::string& out);

}  // namespace zembrit
