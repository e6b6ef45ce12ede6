#include "database/schema.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "database/log_target.h"
#include "log/log.h"

namespace zembrit::database {

namespace {

constexpr std::string_view kCreatePrinters = R"sql(CREATE TABLE IF NOT EXISTS printers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    model TEXT NOT NULL,
    path TEXT NOT NULL,
    uri TEXT NOT NULL,
    device_uri TEXT,
    state TEXT NOT NULL,
    media_supported TEXT NOT NULL,
    shared INTEGER NOT NULL,
    is_default INTEGER NOT NULL,
    pseudo INTEGER NOT NULL,
    description TEXT,
    location TEXT,
    uuid TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT ''
))sql";

constexpr std::string_view kCreatePresets = R"sql(CREATE TABLE IF NOT EXISTS presets (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    shared INTEGER NOT NULL,
    printer TEXT,
    is_default INTEGER NOT NULL DEFAULT 0,
    options_copies INTEGER NOT NULL,
    options_collate INTEGER NOT NULL,
    options_color INTEGER NOT NULL,
    options_duplex INTEGER NOT NULL,
    options_media_size TEXT NOT NULL,
    options_orientation TEXT NOT NULL,
    options_quality TEXT NOT NULL,
    options_scale INTEGER NOT NULL,
    created_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT ''
))sql";

// printer_id may be NULL: a job that names no saved printer (printer id 0) is stored with NULL
// there, since the foreign key admits no 0. The row mapping reads NULL back as 0.
constexpr std::string_view kPrintJobsBody = R"sql( (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    printer_id INTEGER,
    printer_name TEXT NOT NULL,
    preset_id INTEGER,
    preset_name TEXT,
    status TEXT NOT NULL,
    error TEXT,
    document_url TEXT NOT NULL,
    document_mime_type TEXT NOT NULL,
    pages INTEGER NOT NULL DEFAULT 0,
    via TEXT,
    options_copies INTEGER NOT NULL,
    options_collate INTEGER NOT NULL,
    options_color INTEGER NOT NULL,
    options_duplex INTEGER NOT NULL,
    options_media_size TEXT NOT NULL,
    options_orientation TEXT NOT NULL,
    options_quality TEXT NOT NULL,
    options_scale INTEGER NOT NULL,
    cloud_job_id INTEGER UNIQUE,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY(printer_id) REFERENCES printers(id),
    FOREIGN KEY(preset_id) REFERENCES presets(id)
))sql";

const std::string kCreatePrintJobs = fmt::format("CREATE TABLE IF NOT EXISTS print_jobs{}", kPrintJobsBody);
const std::string kCreatePrintJobsRebuild = fmt::format("CREATE TABLE print_jobs_rebuild{}", kPrintJobsBody);

// The columns of the table above, from the job's description.
constexpr auto kPrintJobColumnNames = columns::names<PrintJob>();

const std::array<std::string_view, 10> kSchema = {
    kCreatePrinters,
    kCreatePresets,
    kCreatePrintJobs,
    "CREATE INDEX IF NOT EXISTS idx_print_jobs_status ON print_jobs(status)",
    "CREATE INDEX IF NOT EXISTS idx_print_jobs_printer_name ON print_jobs(printer_name)",
    "CREATE INDEX IF NOT EXISTS idx_print_jobs_preset_name ON print_jobs(preset_name)",
    "CREATE INDEX IF NOT EXISTS idx_print_jobs_via ON print_jobs(via)",
    // The task list reads the newest jobs: without it every reload sorts the whole table.
    "CREATE INDEX IF NOT EXISTS idx_print_jobs_created_at ON print_jobs(created_at)",
    // A status filter reads its newest jobs straight off this one (a catalogue made before it
    // was added gets it at its next start).
    "CREATE INDEX IF NOT EXISTS idx_print_jobs_status_created_at ON print_jobs(status, created_at)",
    // The jobs another machine sent over the HTTP API, by id (ids are never handed out twice).
    "CREATE TABLE IF NOT EXISTS remote_print_jobs (job_id INTEGER PRIMARY KEY)",
};

const std::array<std::string_view, 4> kMigrations = {
    "ALTER TABLE presets ADD COLUMN created_at TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE presets ADD COLUMN updated_at TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE printers ADD COLUMN created_at TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE printers ADD COLUMN updated_at TEXT NOT NULL DEFAULT ''",
};

Result<bool> printer_id_required(Connection& connection) {
  auto stmt = ZEMBRIT_TRY(connection.prepare(
      "SELECT \"notnull\" FROM pragma_table_info('print_jobs') WHERE name = 'printer_id'"));
  if (!ZEMBRIT_TRY(stmt.step())) return false;
  return ZEMBRIT_TRY(stmt.row().int64(0)) != 0;
}

// The first column of every row of a query, as text.
Result<std::vector<std::string>> text_column(Connection& connection, std::string_view sql) {
  auto stmt = ZEMBRIT_TRY(connection.prepare(sql));
  std::vector<std::string> values;
  while (true) {
    if (!ZEMBRIT_TRY(stmt.step())) return values;
    values.push_back(ZEMBRIT_TRY(stmt.row().text(0)));
  }
}

// The column names of print_jobs as the file has them, sorted.
Result<std::vector<std::string>> print_job_columns(Connection& connection) {
  return text_column(connection, "SELECT name FROM pragma_table_info('print_jobs') ORDER BY name");
}

// The CREATE statements of the indexes and triggers on print_jobs, which go with the old table.
Result<std::vector<std::string>> print_job_dependents(Connection& connection) {
  return text_column(connection,
                     "SELECT sql FROM sqlite_schema WHERE tbl_name = 'print_jobs' AND type IN ('index', 'trigger') "
                     "AND sql IS NOT NULL ORDER BY rowid");
}

// The rebuild itself; runs inside the transaction opened by the caller.
Result<void> rebuild_print_jobs(Connection& connection) {
  // Only the known columns are copied: a table with any other set of columns is left as it is
  // rather than losing one of them.
  const std::vector<std::string> columns = ZEMBRIT_TRY(print_job_columns(connection));
  std::vector<std::string> expected(kPrintJobColumnNames.begin(), kPrintJobColumnNames.end());
  std::sort(expected.begin(), expected.end());
  if (columns != expected) {
    return failf("print_jobs has the columns {}, not the {} known ones; left unchanged",
                 fmt::join(columns, ", "), expected.size());
  }
  const std::vector<std::string> dependents = ZEMBRIT_TRY(print_job_dependents(connection));

  std::optional<std::int64_t> sequence;
  {
    auto stmt =
        ZEMBRIT_TRY(connection.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'print_jobs'"));
    if (ZEMBRIT_TRY(stmt.step())) sequence = ZEMBRIT_TRY(stmt.row().optional_int64(0));
  }
  const std::string names = fmt::format("{}", fmt::join(kPrintJobColumnNames, ", "));
  const std::string copy =
      fmt::format("INSERT INTO print_jobs_rebuild ({0}) SELECT {0} FROM print_jobs", names);
  for (std::string_view sql : {std::string_view(kCreatePrintJobsRebuild), std::string_view(copy),
                               std::string_view("DROP TABLE print_jobs"),
                               std::string_view("ALTER TABLE print_jobs_rebuild RENAME TO print_jobs")}) {
    ZEMBRIT_TRY(connection.execute(sql));
  }
  // The old table's indexes and triggers (ours and any others), then ours where they were missing.
  for (const std::string& sql : dependents) ZEMBRIT_TRY(connection.execute(sql));
  for (std::size_t i = 3; i < kSchema.size(); ++i) ZEMBRIT_TRY(connection.execute(kSchema[i]));
  if (sequence) {
    // Keep ids from being handed out again after the highest rows had been removed.
    const int updated = ZEMBRIT_TRY(connection.execute(
        "UPDATE sqlite_sequence SET seq = max(seq, ?1) WHERE name = 'print_jobs'", *sequence));
    if (updated == 0) {
      ZEMBRIT_TRY(connection.execute(
          "INSERT INTO sqlite_sequence (name, seq) VALUES ('print_jobs', ?1)", *sequence));
    }
  }
  return {};
}

}  // namespace

Result<void> allow_jobs_without_printer(Connection& connection) {
  auto required = printer_id_required(connection);
  if (!required) return std::unexpected(required.error());
  if (!*required) return {};

  // Foreign keys must be off while the table is swapped (the switch is ignored inside a
  // transaction, so it comes first).
  ZEMBRIT_TRY(connection.execute("PRAGMA foreign_keys = OFF"));
  Result<void> result;
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) {
    result = std::unexpected(begun.error());
  } else {
    // Another connection may have rebuilt the table while this one waited for the lock.
    required = printer_id_required(connection);
    if (!required) {
      result = std::unexpected(required.error());
    } else if (*required) {
      result = rebuild_print_jobs(connection);
    }
    if (result) {
      if (auto committed = connection.execute("COMMIT"); !committed) {
        result = std::unexpected(committed.error());
      }
    }
    if (!result && connection.in_transaction()) (void)connection.execute("ROLLBACK");
  }
  if (auto on = connection.execute("PRAGMA foreign_keys = ON"); !on && result) {
    result = std::unexpected(on.error());
  }
  if (result && *required) log::debug(kTarget, "print_jobs.printer_id now accepts NULL");
  return result;
}

namespace {

Result<void> create_tables(Connection& connection) {
  for (std::string_view sql : kSchema) ZEMBRIT_TRY(connection.execute(sql));
  for (std::string_view sql : kMigrations) {
    (void)connection.execute(sql);  // fails when the column exists already
  }
  return {};
}

}  // namespace

Result<void> apply_schema(Connection& connection) {
  // One transaction: a new catalogue costs one sync of the log instead of one per statement.
  // Deferred, so that a catalogue that has every table takes no write lock (another program may
  // hold one).
  ZEMBRIT_TRY(connection.execute("BEGIN"));
  if (auto created = create_tables(connection); !created) {
    if (connection.in_transaction()) (void)connection.execute("ROLLBACK");
    return created;
  }
  if (auto committed = connection.execute("COMMIT"); !committed) {
    if (connection.in_transaction()) (void)connection.execute("ROLLBACK");
    return std::unexpected(committed.error());
  }
  if (auto relaxed = allow_jobs_without_printer(connection); !relaxed) {
    log::warn(kTarget, "Could not let print jobs be stored without a printer: {}", relaxed.error());
  }
  return {};
}

}  // namespace zembrit::database
