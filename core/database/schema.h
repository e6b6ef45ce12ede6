#pragma once
// The catalogue's tables, indexes and the steps that bring an older file up to date.

#include <string_view>

#include "base/error.h"
#include "database/columns.h"
#include "database/sqlite.h"

namespace zembrit::database {

// The columns that the row mappings read, in their order: SELECT them for printer_from_row /
// preset_from_row. print_job_from_row reads "SELECT *" of print_jobs (all 23 columns).
// Both follow the records' field order (database/columns.h):
//   printers: id, name, model, path, uri, device_uri, state, media_supported, shared, is_default,
//             pseudo, description, location, uuid, created_at, updated_at
//   presets:  id, name, description, shared, is_default, printer, options_copies, ...,
//             options_scale, created_at, updated_at
inline constexpr std::string_view kPrinterColumns = columns::kList<Printer>;
inline constexpr std::string_view kPresetColumns = columns::kList<PrintPreset>;

// Runs the schema statements (the first failure is returned), then the column additions (their
// failures are expected and ignored), then lets print_jobs.printer_id hold NULL in files whose
// table still declares it NOT NULL (see allow_jobs_without_printer).
Result<void> apply_schema(Connection& connection);

// Files written before jobs could be stored without a saved printer declare
// print_jobs.printer_id NOT NULL. This rebuilds that table once, inside one transaction, with the
// column nullable; rows, ids, the id sequence, indexes and triggers are kept. Does nothing when the
// column already accepts NULL; fails, changing nothing, when the table has columns other than the
// 23 known ones or any step fails.
Result<void> allow_jobs_without_printer(Connection& connection);

}  // namespace zembrit::database
