#pragma once
// The one way a stored row becomes a record. Every reader of the catalogue uses these, also code
// outside this module that runs statements of its own over the connection.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "database/sqlite.h"
#include "types/records.h"

namespace zembrit::database {

// The 23 columns of print_jobs in table order ("SELECT *"). A NULL printer_id (a job that names
// no saved printer) reads as 0; new_record is false.
Result<PrintJob> print_job_from_row(const Row& row);
// The 16 columns of kPrinterColumns in that order.
Result<Printer> printer_from_row(const Row& row);
// The 16 columns of kPresetColumns in that order.
Result<PrintPreset> preset_from_row(const Row& row);

// media_supported as stored: compact JSON array text (["a","b"], [] when empty).
std::string media_to_json_text(const std::vector<std::string>& media);
Result<std::vector<std::string>> media_from_json_text(std::string_view text);

}  // namespace zembrit::database
