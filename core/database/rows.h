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

// The columns of kPrintJobColumns in that order. A NULL printer_id (a job that names no saved
// printer) reads as 0; new_record is false.
Result<PrintJob> print_job_from_row(const Row& row);

// What a save writes of a job: an insert every stored column but id; an update neither id, via
// nor created_at, which the insert set for good.
enum class JobWrite { Insert, Update };
// Those columns, in the order of kPrintJobColumns: "name, printer_id, ...".
const std::string& print_job_write_columns(JobWrite kind);
// Binds their values to parameters 1 to n in that order (created_at and updated_at from `now`,
// printer id 0 as NULL) and returns n.
Result<int> bind_print_job(Statement& stmt, JobWrite kind, const PrintJob& job, const std::string& now);
// The 16 columns of kPrinterColumns in that order.
Result<Printer> printer_from_row(const Row& row);
// The 16 columns of kPresetColumns in that order.
Result<PrintPreset> preset_from_row(const Row& row);

// media_supported as stored: compact JSON array text (["a","b"], [] when empty).
std::string media_to_json_text(const std::vector<std::string>& media);
Result<std::vector<std::string>> media_from_json_text(std::string_view text);

}  // namespace zembrit::database
