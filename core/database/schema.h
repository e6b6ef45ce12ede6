#pragma once
// The catalogue's tables, indexes and the steps that bring an older file up to date.

#include <string_view>

#include "base/error.h"
#include "database/columns.h"
#include "database/sqlite.h"

namespace zembrit::database {

// The columns that the row mappings read, in their order: SELECT them for printer_from_row,
// preset_from_row and print_job_from_row. They follow the records' field order
// (database/columns.h), whatever the order of the table in a file (a column added by a migration
// comes last there):
//   printers: id, name, model, path, uri, device_uri, state, media_supported, shared, is_default,
//             pseudo, description, location, uuid, created_at, updated_at
//   presets:  id, name, description, shared, is_default, printer, options_copies, ...,
//             options_scale, created_at, updated_at
//   print_jobs: id, name, printer_id, printer_name, preset_id, preset_name, status, error,
//             document_url, document_mime_type, pages, via, options_copies, ..., options_scale,
//             cloud_job_id, created_at, updated_at
inline constexpr std::string_view kPrinterColumns = columns::kList<Printer>;
inline constexpr std::string_view kPresetColumns = columns::kList<PrintPreset>;
inline constexpr std::string_view kPrintJobColumns = columns::kList<PrintJob>;

// Runs the schema statements (the first failure is returned), then the column additions (their
// failures are expected and ignored), then lets print_jobs.printer_id hold NULL in files whose
// table still declares it NOT NULL (see allow_jobs_without_printer).
Result<void> apply_schema(Connection& connection);

// Files written before jobs could be stored without a saved printer declare
// print_jobs.printer_id NOT NULL. This rebuilds that table once, inside one transaction, with the
// column nullable; rows, ids, the id sequence, indexes and triggers are kept. Does nothing when the
// column already accepts NULL; fails, changing nothing, when the table has other columns than the
// known ones (kPrintJobColumns) or any step fails.
Result<void> allow_jobs_without_printer(Connection& connection);

}  // namespace zembrit::database
