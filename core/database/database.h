#pragma once
// The SQLite catalogue of printers, presets and print jobs: opening it and the operations on it.
// The `Database` handle itself is in handle.h.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "database/handle.h"
#include "database/rows.h"
#include "database/sqlite.h"
#include "types/records.h"

namespace zembrit::database {

// Creates the file's folder when missing, opens (or creates) the file read-write with URI names
// accepted, a 5000 ms busy timeout and foreign keys enforced, in write-ahead-log mode with full
// syncs (zembrit.db-wal and zembrit.db-shm sit beside the file), creates the tables and indexes,
// and brings an older layout up to date. `clock` gives every time the operations write. A damaged
// file fails with a text that names it and tells the user to move it aside.
// A catalogue at a path that does not exist yet is made whole beside it ("zembrit.db.new-..."),
// with its tables and `first_rows`, and then given its name: after a crash there is no catalogue
// or a whole one (made_new() tells which handle made it).
Result<Database> open(const std::filesystem::path& db_path,
                      std::shared_ptr<Clock> clock = Clock::system(), FirstRows first_rows = {});

// Moves the write-ahead log's content into the file and empties the log (a copy of the file
// alone then holds every row). Fails when another connection keeps the log in use.
Result<void> checkpoint(const Database& db);
// The same, given up at `deadline` (after one try at least) however long another connection
// holds the file or another operation the connection.
Result<void> checkpoint(const Database& db, std::chrono::steady_clock::time_point deadline);

// Inserts a job whose id is below 1 (after taking the id of the row with the same cloud job id,
// if any) and sets its id and created_at; otherwise updates the row with its id (not via and
// created_at) and fails when no row has that id. Sets updated_at on success.
Result<void> save_print_job(const Database& db, PrintJob& job);
// The same under a lock the caller holds.
Result<void> save_print_job(Database::Lock& lock, PrintJob& job);

// A job another machine sent: saved as save_print_job does and recorded as such, in one
// transaction (its document is then only fetched from public addresses).
Result<void> save_remote_print_job(const Database& db, PrintJob& job);
// Whether the job with that id was saved by save_remote_print_job.
Result<bool> is_remote_print_job(const Database& db, std::int64_t id);

// The stored job with `cloud_job_id` (new_record false), or `job` stored as a new row with that
// cloud id, fresh times and new_record true.
Result<PrintJob> find_or_create_by_cloud_job_id(const Database& db, std::int64_t cloud_job_id,
                                                PrintJob job);

// Jobs newest first. `status` filters unless absent or exactly "all"; `printer_name` filters
// whenever given (even empty); `preset_name` only when given and not empty. `limit` caps at 100.
Result<std::vector<PrintJob>> list_print_jobs(const Database& db,
                                              const std::optional<std::string>& status,
                                              const std::optional<std::string>& printer_name,
                                              const std::optional<std::string>& preset_name,
                                              bool limit);

// What IPP Get-Jobs shows of a stored job.
struct JobSummary {
  std::int64_t id = 0;
  std::string name;
  std::string status;
  std::optional<std::string> error;
  std::string via;
  std::string printer_name;
  std::string created_at;
  std::string updated_at;
};

// Where a listing goes on: after the job of this creation time and id (in the listing's order).
struct JobCursor {
  std::string created_at;
  std::int64_t id = 0;
};

// The stored jobs newest first (of equal times the later row first), handed to `each` one at a
// time under the catalogue's lock until it returns false: those whose status is "completed"
// (`completed` true), those with any other status (false), or all (nullopt); at most `limit` rows
// when given; only those after `after` when given, so that a long listing is read a part at a
// time, each part under the lock for its own rows only, in time linear in the rows read. Reads
// only the columns of a JobSummary, so that a caller that stops early has read no more rows than
// it used.
Result<void> for_each_job_summary(const Database& db, std::optional<bool> completed,
                                  std::optional<std::int64_t> limit,
                                  const std::function<bool(JobSummary&&)>& each,
                                  const std::optional<JobCursor>& after = std::nullopt);

// The job stored with that id, or nullopt when no row has it.
Result<std::optional<PrintJob>> get_print_job(const Database& db, std::int64_t id);

// (status as stored, number of jobs) for every distinct status, in the order SQLite groups them.
Result<std::vector<std::pair<std::string, std::int64_t>>> job_counts_by_status(const Database& db);

// Inserts a printer with id 0 and returns a copy carrying the new row's id; updates every column
// but the name and created_at of any other id (failing when no row has it) and returns a copy of
// the printer as given. The times of the returned copy are those passed in.
Result<Printer> save_printer(const Database& db, const Printer& printer);

Result<std::optional<Printer>> get_printer_by_name(const Database& db, const std::string& name);
Result<std::vector<Printer>> get_printers(const Database& db);

// Inserts a preset with id 0; updates every column but the name and created_at of any other id,
// failing when no row has it. The preset is not changed.
Result<void> save_preset(const Database& db, const PrintPreset& preset);

// Writes every preset as save_preset does, in one transaction: all rows change or none. On a
// failure `failed_index` (when given) names the preset that failed (presets.size() for the
// commit).
Result<void> save_presets(const Database& db, const std::vector<PrintPreset>& presets,
                          std::size_t* failed_index = nullptr);

Result<std::vector<PrintPreset>> get_presets(const Database& db);

}  // namespace zembrit::database
