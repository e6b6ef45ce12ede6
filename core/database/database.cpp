#include "database/database.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <system_error>

#include <fmt/ranges.h>
#include <sqlite3.h>

#include "base/file_writes.h"
#include "database/log_target.h"
#include "database/rows.h"
#include "database/schema.h"
#include "log/log.h"

namespace zembrit::database {

namespace {

constexpr int kListLimit = 100;

// The job statements, their column lists from the job's description (database/rows.h).
std::string numbered_parameters(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) out += fmt::format("{}?{}", out.empty() ? "" : ", ", i);
  return out;
}

std::size_t count_columns(const std::string& list) { return std::count(list.begin(), list.end(), ',') + 1; }

const std::string& insert_job_returning() {
  static const std::string sql = [] {
    const std::string& list = print_job_write_columns(JobWrite::Insert);
    return fmt::format("INSERT INTO print_jobs ({}) VALUES ({}) RETURNING id", list,
                       numbered_parameters(1, static_cast<int>(count_columns(list))));
  }();
  return sql;
}

const std::string& insert_job() {
  static const std::string sql = [] {
    const std::string& list = print_job_write_columns(JobWrite::Insert);
    std::string parameters;
    for (std::size_t i = 0; i < count_columns(list); ++i) parameters += i == 0 ? "?" : ", ?";
    return fmt::format("INSERT INTO print_jobs ({}) VALUES ({})", list, parameters);
  }();
  return sql;
}

// "UPDATE print_jobs SET name = ?1, ..., updated_at = ?n WHERE id = ?n+1"
const std::string& update_job() {
  static const std::string sql = [] {
    std::string set;
    int n = 0;
    std::string_view rest = print_job_write_columns(JobWrite::Update);
    while (!rest.empty()) {
      const std::size_t comma = rest.find(", ");
      set += fmt::format("{}{} = ?{}", n == 0 ? "" : ", ", rest.substr(0, comma), n + 1);
      ++n;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    return fmt::format("UPDATE print_jobs SET {} WHERE id = ?{}", set, n + 1);
  }();
  return sql;
}

constexpr std::string_view kUpdatePrinter =
    "UPDATE printers SET model = ?, path = ?, uri = ?, device_uri = ?, state = ?, "
    "media_supported = ?, shared = ?, is_default = ?, pseudo = ?, description = ?, "
    "location = ?, uuid = ?, updated_at = ? WHERE id = ?";

constexpr std::string_view kInsertPrinter =
    "INSERT INTO printers (name, model, path, uri, device_uri, state, media_supported, shared, "
    "is_default, pseudo, description, location, uuid, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kUpdatePreset =
    "UPDATE presets SET description = ?, shared = ?, is_default = ?, printer = ?, "
    "options_copies = ?, options_collate = ?, options_color = ?, options_duplex = ?, "
    "options_media_size = ?, options_orientation = ?, options_quality = ?, options_scale = ?, "
    "updated_at = ? WHERE id = ?";

constexpr std::string_view kInsertPreset =
    "INSERT INTO presets (name, description, shared, is_default, printer, options_copies, "
    "options_collate, options_color, options_duplex, options_media_size, options_orientation, "
    "options_quality, options_scale, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Runs a prepared SELECT and maps every row; the first row that fails to map fails the whole read.
template <class Record, class Map>
Result<std::vector<Record>> collect(Statement& stmt, Map map) {
  std::vector<Record> records;
  while (true) {
    if (!ZEMBRIT_TRY(stmt.step())) return records;
    records.push_back(ZEMBRIT_TRY(map(stmt.row())));
  }
}

}  // namespace

// ---- Database handle ----

struct Database::State {
  std::timed_mutex mutex;
  Connection connection;
  std::shared_ptr<Clock> clock;
  struct Kept {
    DeferredWrite write;
    std::string form;
  };
  // Guarded by `mutex`; the count is read without it.
  std::vector<Kept> deferred;
  std::atomic<std::size_t> deferred_count{0};
  // Guarded by `mutex`.
  std::set<std::int64_t> marks;
  const bool made_new;

  State(Connection c, std::shared_ptr<Clock> k, bool made)
      : connection(std::move(c)), clock(std::move(k)), made_new(made) {}
};

Database::Lock::Lock(State& state, std::unique_lock<std::timed_mutex> guard)
    : state_(&state), guard_(std::move(guard)), changes_at_start_(state.connection.total_changes()) {}

namespace {

// Makes the kept writes under `lock`; those that fail again stay kept, in order.
template <class State, class Lock>
void run_deferred(State& state, Lock& lock) {
  auto pending = std::move(state.deferred);
  state.deferred.clear();
  for (auto& kept : pending) {
    if (!kept.write(lock)) state.deferred.push_back(std::move(kept));
  }
  state.deferred_count = state.deferred.size();
}

}  // namespace

Database::Lock::~Lock() {
  if (!guard_.owns_lock()) return;
  // Only a write that went through shows that the file takes writes again.
  if (!state_->deferred.empty() && state_->connection.total_changes() != changes_at_start_)
    run_deferred(*state_, *this);
  if (restore_busy_ms_ >= 0) sqlite3_busy_timeout(state_->connection.handle(), restore_busy_ms_);
}

void Database::Lock::bound_busy_waits(std::chrono::steady_clock::time_point deadline) {
  auto read = state_->connection.prepare("PRAGMA busy_timeout");
  if (!read) return;
  auto stepped = read->step();
  if (!stepped || !*stepped) return;
  auto current = read->row().int64(0);
  if (!current) return;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const long long bound = std::max<long long>(0, left.count());
  if (bound >= *current) return;
  if (sqlite3_busy_timeout(state_->connection.handle(), static_cast<int>(bound)) == SQLITE_OK)
    restore_busy_ms_ = static_cast<int>(*current);
}

std::size_t Database::Lock::retry_deferred() {
  run_deferred(*state_, *this);
  // Already tried: the lock's end does not try the ones left again.
  changes_at_start_ = state_->connection.total_changes();
  return state_->deferred.size();
}

std::vector<std::string> Database::Lock::deferred_forms() const {
  std::vector<std::string> forms;
  for (const auto& kept : state_->deferred) forms.push_back(kept.form);
  return forms;
}

bool Database::Lock::keep_mark(std::int64_t id) { return state_->marks.insert(id).second; }

bool Database::Lock::drop_mark(std::int64_t id) { return state_->marks.erase(id) > 0; }

std::vector<std::int64_t> Database::Lock::kept_marks() const {
  return std::vector<std::int64_t>(state_->marks.begin(), state_->marks.end());
}

Connection& Database::Lock::connection() { return state_->connection; }

std::string Database::Lock::now_text() const { return rfc3339(state_->clock->now()); }

Database::Database(Connection connection, std::shared_ptr<Clock> clock, bool made_new)
    : state_(std::make_shared<State>(std::move(connection), clock ? std::move(clock) : Clock::system(),
                                     made_new)) {}

bool Database::made_new() const { return state_->made_new; }

Database::Lock Database::lock() const { return Lock(*state_, std::unique_lock(state_->mutex)); }

std::optional<Database::Lock> Database::lock_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock guard(state_->mutex, std::defer_lock);
  if (!guard.try_lock() && !guard.try_lock_until(deadline)) return std::nullopt;
  Lock lock(*state_, std::move(guard));
  lock.bound_busy_waits(deadline);
  return lock;
}

void Database::defer(DeferredWrite write, std::string kept_form) const {
  std::lock_guard guard(state_->mutex);
  state_->deferred.push_back(State::Kept{std::move(write), std::move(kept_form)});
  state_->deferred_count = state_->deferred.size();
}

std::size_t Database::deferred_count() const { return state_->deferred_count; }

std::size_t Database::retry_deferred() const {
  if (state_->deferred_count == 0) return 0;
  return lock().retry_deferred();
}

std::vector<std::string> Database::deferred_forms() const {
  std::lock_guard guard(state_->mutex);
  std::vector<std::string> forms;
  for (const auto& kept : state_->deferred) forms.push_back(kept.form);
  return forms;
}

const std::shared_ptr<Clock>& Database::clock() const { return state_->clock; }

// ---- Opening ----

namespace {

// `schema`: false for a catalogue this open has just made with it.
Result<Connection> open_connection(const std::string& name, bool schema) {
  auto connection = ZEMBRIT_TRY(Connection::open(name, Connection::Options{}));
  ZEMBRIT_TRY(connection.execute("PRAGMA foreign_keys = ON"));
  // A write-ahead log: a reader never waits for a writer (of this or another program), and a
  // commit costs one flush of the log instead of flushes of a journal and the file. With
  // synchronous FULL the log is flushed at every commit, so a committed job survives power loss.
  ZEMBRIT_TRY(connection.execute("PRAGMA journal_mode = WAL"));
  ZEMBRIT_TRY(connection.execute("PRAGMA synchronous = FULL"));
  if (schema) ZEMBRIT_TRY(apply_schema(connection));
  return connection;
}

// Files a build left behind when its process ended before putting it in place are removed by a
// later build once they are this old (a younger one may be another start's, still building).
constexpr auto kLeftBuildAge = std::chrono::minutes(1);

// "<catalogue>.new-": the start of the names of the files new catalogues are built in.
std::string build_prefix(const std::filesystem::path& db_path) { return db_path.filename().string() + ".new-"; }

void remove_left_builds(const std::filesystem::path& db_path) {
  std::error_code ec;
  const std::string prefix = build_prefix(db_path);
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : std::filesystem::directory_iterator(db_path.parent_path(), ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    std::error_code entry_ec;
    const auto written = entry.last_write_time(entry_ec);
    if (!entry_ec && now - written > kLeftBuildAge) std::filesystem::remove(entry.path(), entry_ec);
  }
}

// A write-ahead log beside a catalogue that is not there (moved aside without it, say because it
// was damaged) belongs to that catalogue: SQLite would play its pages into the new one. It is
// kept under another name ("zembrit.db-wal.left-..."); its index file is only a cache of it.
Result<void> keep_left_log(const std::filesystem::path& db_path) {
  std::error_code ec;
  // A catalogue another start has just put in place owns its log: its rename then refuses ours.
  if (std::filesystem::exists(db_path, ec)) return {};
  const std::filesystem::path wal = db_path.string() + "-wal";
  if (!std::filesystem::exists(wal, ec)) return {};
  const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::filesystem::rename(wal, fmt::format("{}.left-{}", wal.string(), stamp.count()), ec);
  if (ec) return failf("the log {} of an earlier catalogue could not be moved aside: {}", wal.string(), ec.message());
  std::filesystem::remove(db_path.string() + "-shm", ec);
  return {};
}

// The tables and first rows, written into the file at `path` (nobody's yet): no journal and no
// syncs while it is written, then the write-ahead-log mode set in the file, so that opening it
// as the catalogue writes nothing.
Result<void> build_catalogue(const std::filesystem::path& path, const std::shared_ptr<Clock>& clock,
                             const FirstRows& first_rows) {
  auto connection = ZEMBRIT_TRY(Connection::open(path.string(), Connection::Options{}));
  for (std::string_view sql : {"PRAGMA journal_mode = OFF", "PRAGMA synchronous = OFF",
                               "PRAGMA locking_mode = EXCLUSIVE", "PRAGMA foreign_keys = ON"})
    ZEMBRIT_TRY(connection.execute(sql));
  ZEMBRIT_TRY(apply_schema(connection));
  Database built(std::move(connection), clock);
  if (first_rows) ZEMBRIT_TRY(first_rows(built));
  auto lock = built.lock();
  ZEMBRIT_TRY(lock->execute("PRAGMA journal_mode = WAL"));
  return {};
}

// A catalogue that does not exist yet is built whole in a file of its own beside it and given
// its name only once it is on disk: a crash leaves no catalogue or a whole one, and a new one
// costs two syncs instead of those of every step in place. True when this call made it; false
// when another process gave the name first (its catalogue is then the one opened).
Result<bool> make_catalogue(const std::filesystem::path& db_path, const std::shared_ptr<Clock>& clock,
                            const FirstRows& first_rows) {
  static std::atomic<unsigned> builds{0};
  remove_left_builds(db_path);
  std::filesystem::path building;
  Result<files::OutputFile> file = fail("no name was free");
  // The catalogue is one user's private data: the file is readable by its owner only (SQLite
  // gives its journal files the same mode).
  for (int tries = 0; tries < 8 && !file; ++tries) {
    building = db_path.parent_path() / fmt::format("{}{}-{}", build_prefix(db_path), ::getpid(), builds++);
    file = files::OutputFile::open(building, files::Open::Exclusive);
  }
  if (!file) return std::unexpected(file.error());
  auto discard = [&] {
    (void)files::file_system()->remove(building);
    std::error_code ignored;
    for (const char* suffix : {"-journal", "-wal", "-shm"})
      std::filesystem::remove(building.string() + suffix, ignored);
  };
  Result<void> built = file->close();
  if (built) built = build_catalogue(building, clock, first_rows);
  if (built) {
    auto synced = files::OutputFile::open(building, files::Open::Append);
    built = synced ? synced->sync() : Result<void>(std::unexpected(synced.error()));
    if (built) built = synced->close();
  }
  if (!built) {
    discard();
    return failf("Failed to create the catalogue {}: {}", db_path.string(), built.error().message);
  }
  if (auto kept = keep_left_log(db_path); !kept) {
    discard();
    return failf("Failed to create the catalogue {}: {}", db_path.string(), kept.error().message);
  }
  const int renamed = files::file_system()->rename_new(building, db_path);
  if (renamed == -EEXIST) {
    discard();
    return false;
  }
  if (renamed < 0) {
    discard();
    return failf("Failed to create the catalogue {}: {}", db_path.string(), std::strerror(-renamed));
  }
  (void)files::file_system()->sync_folder(db_path.parent_path());
  return true;
}

}  // namespace

Result<Database> open(const std::filesystem::path& db_path, std::shared_ptr<Clock> clock, FirstRows first_rows) {
  const std::string name = db_path.string();
  if (!clock) clock = Clock::system();
  bool made = false;
  // A "file:" URI names its own location; a plain path gets its folder made.
  if (!name.starts_with("file:") && db_path.has_parent_path()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(db_path.parent_path(), ec)) {
      std::filesystem::create_directories(db_path.parent_path(), ec);
      if (ec) {
        return failf("Failed to create the folder {}: {}", db_path.parent_path().string(),
                     ec.message());
      }
      std::filesystem::permissions(db_path.parent_path(), std::filesystem::perms::owner_all, ec);
    }
    if (name != ":memory:" && !std::filesystem::exists(db_path, ec)) made = ZEMBRIT_TRY(make_catalogue(db_path, clock, first_rows));
  }
  auto prepared = open_connection(name, !made);
  if (!prepared && is_damaged_file(prepared.error())) {
    // Nothing is thrown away without the user: the start stops and says what to do.
    return failf("the catalogue {} is damaged ({}); move it aside to start with an empty catalogue", name,
                 prepared.error().message);
  }
  if (!prepared) return std::unexpected(prepared.error());
  return Database(std::move(*prepared), std::move(clock), made);
}

namespace {

Result<void> checkpoint_under(Database::Lock& lock) {
  auto stmt = ZEMBRIT_TRY(lock->prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
  if (!ZEMBRIT_TRY(stmt.step())) return fail("the checkpoint returned no row");
  // (busy, frames in the log, frames moved): busy when another connection holds the log.
  if (ZEMBRIT_TRY(stmt.row().int64(0)) != 0) return fail("database is locked");
  return {};
}

}  // namespace

Result<void> checkpoint(const Database& db) {
  auto lock = db.lock();
  return checkpoint_under(lock);
}

Result<void> checkpoint(const Database& db, std::chrono::steady_clock::time_point deadline) {
  auto lock = db.lock_until(deadline);
  if (!lock) return fail("the connection was in use until the time was up");
  return checkpoint_under(*lock);
}

// ---- Print jobs ----

namespace {

// A commit whose sync failed may have left all its frames, the commit mark too, in the
// write-ahead log without this connection counting them: the next open of the file would replay
// them and bring back a job whose sender was told it was not saved (and may send it again). One
// more transaction written over them breaks their checksum chain, so the log ends before them.
// Should that fail as well, what it left is its own half-written frames or a commit of nothing.
void overwrite_failed_commit(Database::Lock& lock, const Error& failure) {
  if (storage_fault(failure) != StorageFault::Io) return;
  Connection& c = lock.connection();
  if (c.in_transaction()) (void)c.execute("ROLLBACK");
  if (!c.execute("BEGIN IMMEDIATE")) return;
  auto written = c.execute("INSERT OR REPLACE INTO remote_print_jobs (job_id) VALUES (-1)");
  if (written) written = c.execute("DELETE FROM remote_print_jobs WHERE job_id = -1");
  if (written) written = c.execute("COMMIT");
  if (!written) {
    log::warn(kTarget, "Failed to clear a failed commit from the database's log: {}", written.error());
    if (c.in_transaction()) (void)c.execute("ROLLBACK");
  }
}

}  // namespace

Result<void> save_print_job(const Database& db, PrintJob& job) {
  auto lock = db.lock();
  Result<void> saved = save_print_job(lock, job);
  if (!saved) overwrite_failed_commit(lock, saved.error());
  return saved;
}

Result<void> save_print_job(Database::Lock& lock, PrintJob& job) {
  const std::string now = lock.now_text();
  Connection& c = lock.connection();

  if (job.cloud_job_id) {
    auto stmt = ZEMBRIT_TRY(c.prepare("SELECT id FROM print_jobs WHERE cloud_job_id = ?1"));
    ZEMBRIT_TRY(stmt.bind(1, *job.cloud_job_id));
    if (ZEMBRIT_TRY(stmt.step())) job.id = ZEMBRIT_TRY(stmt.row().int64(0));
  }

  if (job.id < 1) {
    auto stmt = ZEMBRIT_TRY(c.prepare(insert_job_returning()));
    ZEMBRIT_TRY(bind_print_job(stmt, JobWrite::Insert, job, now));
    if (!ZEMBRIT_TRY(stmt.step())) return fail("Query returned no rows");
    const std::int64_t id = ZEMBRIT_TRY(stmt.row().int64(0));
    ZEMBRIT_TRY(stmt.run());
    job.id = id;
    job.created_at = now;
  } else {
    auto stmt = ZEMBRIT_TRY(c.prepare(update_job()));
    const int bound = ZEMBRIT_TRY(bind_print_job(stmt, JobWrite::Update, job, now));
    ZEMBRIT_TRY(stmt.bind(bound + 1, job.id));
    ZEMBRIT_TRY(stmt.run());
    const int changed = c.changes();
    if (changed == 0) return failf("no print job with id {}", job.id);
  }
  job.updated_at = now;
  return {};
}

Result<void> save_remote_print_job(const Database& db, PrintJob& job) {
  auto lock = db.lock();
  Connection& c = lock.connection();
  ZEMBRIT_TRY(c.execute("BEGIN IMMEDIATE"));
  Result<void> saved = save_print_job(lock, job);
  if (saved) {
    if (auto marked = c.execute("INSERT OR IGNORE INTO remote_print_jobs (job_id) VALUES (?)", job.id); !marked)
      saved = std::unexpected(marked.error());
  }
  if (saved) {
    if (auto committed = c.execute("COMMIT"); !committed) saved = std::unexpected(committed.error());
  }
  if (!saved && c.in_transaction()) (void)c.execute("ROLLBACK");
  if (!saved) overwrite_failed_commit(lock, saved.error());
  return saved;
}

Result<bool> is_remote_print_job(const Database& db, std::int64_t id) {
  auto lock = db.lock();
  auto stmt = ZEMBRIT_TRY(lock->prepare("SELECT 1 FROM remote_print_jobs WHERE job_id = ?1"));
  ZEMBRIT_TRY(stmt.bind(1, id));
  return ZEMBRIT_TRY(stmt.step());
}

Result<PrintJob> find_or_create_by_cloud_job_id(const Database& db, std::int64_t cloud_job_id,
                                                PrintJob job) {
  auto lock = db.lock();
  Connection& c = lock.connection();
  {
    auto stmt = ZEMBRIT_TRY(c.prepare(fmt::format("SELECT {} FROM print_jobs WHERE cloud_job_id = ?", kPrintJobColumns)));
    ZEMBRIT_TRY(stmt.bind(1, cloud_job_id));
    if (ZEMBRIT_TRY(stmt.step())) return print_job_from_row(stmt.row());
  }
  const std::string now = lock.now_text();
  job.cloud_job_id = cloud_job_id;
  job.created_at = now;
  job.updated_at = now;
  job.new_record = true;
  auto stmt = ZEMBRIT_TRY(c.prepare(insert_job()));
  ZEMBRIT_TRY(bind_print_job(stmt, JobWrite::Insert, job, now));
  ZEMBRIT_TRY(stmt.run());
  job.id = c.last_insert_rowid();
  return job;
}

Result<std::vector<PrintJob>> list_print_jobs(const Database& db,
                                              const std::optional<std::string>& status,
                                              const std::optional<std::string>& printer_name,
                                              const std::optional<std::string>& preset_name,
                                              bool limit) {
  // The statement is made of fixed pieces only; the filter values are bound.
  std::string sql = fmt::format("SELECT {} FROM print_jobs", kPrintJobColumns);
  std::vector<std::string_view> conditions;
  std::vector<std::string> values;
  if (status && *status != "all") {
    conditions.push_back("status = ?");
    values.push_back(*status);
  }
  if (printer_name) {
    conditions.push_back("printer_name = ?");
    values.push_back(*printer_name);
  }
  if (preset_name && !preset_name->empty()) {
    conditions.push_back("preset_name = ?");
    values.push_back(*preset_name);
  }
  if (!conditions.empty()) sql += fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
  sql += " ORDER BY created_at DESC";
  if (limit) sql += fmt::format(" LIMIT {}", kListLimit);

  std::string shown = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) shown += ", ";
    debug_quoted(values[i], shown);
  }
  shown += "]";
  log::debug(kTarget, "query: {}, values: {}", sql, shown);

  auto lock = db.lock();
  auto stmt = ZEMBRIT_TRY(lock->prepare(sql));
  for (std::size_t i = 0; i < values.size(); ++i) {
    ZEMBRIT_TRY(stmt.bind_text(static_cast<int>(i) + 1, values[i]));
  }
  return collect<PrintJob>(stmt, print_job_from_row);
}

Result<void> for_each_job_summary(const Database& db, std::optional<bool> completed,
                                  std::optional<std::int64_t> limit,
                                  const std::function<bool(JobSummary&&)>& each,
                                  const std::optional<JobCursor>& after) {
  // The status is compared with "+" so that the rows come in the order of the creation-time index
  // (with the id, which is the row id, as its last column), never sorted from the status index.
  const std::string filter =
      !completed ? "" : *completed ? " AND +status = 'completed'" : " AND +status <> 'completed'";
  constexpr std::string_view kColumns =
      "SELECT id, name, status, error, via, printer_name, created_at, updated_at FROM print_jobs WHERE 1";
  constexpr std::string_view kOrder = " ORDER BY created_at DESC, id DESC LIMIT ?1";
  // After a cursor: first the rest of the jobs of its creation time, then the older ones; each a
  // range of the index (a comparison of both columns at once would scan the index from its top).
  std::vector<std::string> parts;
  if (after) {
    parts.push_back(fmt::format("{} AND created_at = ?2 AND id < ?3{}{}", kColumns, filter, kOrder));
    parts.push_back(fmt::format("{} AND created_at < ?2{}{}", kColumns, filter, kOrder));
  } else {
    parts.push_back(fmt::format("{}{}{}", kColumns, filter, kOrder));
  }
  std::int64_t left = limit ? *limit : -1;  // -1: no limit
  auto lock = db.lock();
  for (const std::string& sql : parts) {
    if (left == 0) break;
    auto stmt = ZEMBRIT_TRY(lock->prepare(sql));
    ZEMBRIT_TRY(stmt.bind_int64(1, left));
    if (after) {
      ZEMBRIT_TRY(stmt.bind_text(2, after->created_at));
      if (&sql == &parts.front()) ZEMBRIT_TRY(stmt.bind_int64(3, after->id));
    }
    while (ZEMBRIT_TRY(stmt.step())) {
      const Row row = stmt.row();
      JobSummary job;
      job.id = ZEMBRIT_TRY(row.int64(0));
      job.name = ZEMBRIT_TRY(row.text_or_empty(1));
      job.status = ZEMBRIT_TRY(row.text_or_empty(2));
      job.error = ZEMBRIT_TRY(row.optional_text(3));
      job.via = ZEMBRIT_TRY(row.text_or_empty(4));
      job.printer_name = ZEMBRIT_TRY(row.text_or_empty(5));
      job.created_at = ZEMBRIT_TRY(row.text_or_empty(6));
      job.updated_at = ZEMBRIT_TRY(row.text_or_empty(7));
      if (left > 0) --left;
      if (!each(std::move(job))) return {};
    }
  }
  return {};
}

Result<std::optional<PrintJob>> get_print_job(const Database& db, std::int64_t id) {
  auto lock = db.lock();
  auto stmt = ZEMBRIT_TRY(lock->prepare(fmt::format("SELECT {} FROM print_jobs WHERE id = ?1", kPrintJobColumns)));
  ZEMBRIT_TRY(stmt.bind_int64(1, id));
  if (!ZEMBRIT_TRY(stmt.step())) return std::optional<PrintJob>{};
  return std::optional<PrintJob>(ZEMBRIT_TRY(print_job_from_row(stmt.row())));
}

// ---- Printers ----

Result<Printer> save_printer(const Database& db, const Printer& printer) {
  auto lock = db.lock();
  const std::string media = media_to_json_text(printer.media_supported);
  const std::string now = lock.now_text();
  Printer saved = printer;
  if (printer.id != 0) {
    const int changed = ZEMBRIT_TRY(
        lock->execute(kUpdatePrinter, printer.model, printer.path, printer.uri, printer.device_uri,
                      printer.state, media, printer.shared, printer.is_default, printer.pseudo,
                      printer.description, printer.location, printer.uuid, now, printer.id));
    if (changed == 0) return failf("no printer with id {}", printer.id);
  } else {
    ZEMBRIT_TRY(lock->execute(kInsertPrinter, printer.name, printer.model, printer.path,
                              printer.uri, printer.device_uri, printer.state, media,
                              printer.shared, printer.is_default, printer.pseudo,
                              printer.description, printer.location, printer.uuid, now, now));
    // The caller's next save of this printer must update this row, not insert a second one.
    saved.id = lock->last_insert_rowid();
  }
  return saved;
}

Result<std::optional<Printer>> get_printer_by_name(const Database& db, const std::string& name) {
  auto lock = db.lock();
  auto stmt =
      ZEMBRIT_TRY(lock->prepare(fmt::format("SELECT {} FROM printers WHERE name = ?", kPrinterColumns)));
  ZEMBRIT_TRY(stmt.bind_text(1, name));
  if (!ZEMBRIT_TRY(stmt.step())) return std::optional<Printer>{};
  return std::optional<Printer>(ZEMBRIT_TRY(printer_from_row(stmt.row())));
}

Result<std::vector<Printer>> get_printers(const Database& db) {
  auto lock = db.lock();
  auto stmt = ZEMBRIT_TRY(lock->prepare(fmt::format("SELECT {} FROM printers", kPrinterColumns)));
  return collect<Printer>(stmt, printer_from_row);
}

// ---- Presets ----

namespace {

Result<void> write_preset(Database::Lock& lock, const std::string& now, const PrintPreset& preset) {
  const PrintOptions& o = preset.options;
  if (preset.id != 0) {
    const int changed = ZEMBRIT_TRY(
        lock->execute(kUpdatePreset, preset.description, preset.shared, preset.is_default,
                      preset.printer, o.copies, o.collate, o.color, o.duplex, o.media_size,
                      o.orientation, o.quality, o.scale, now, preset.id));
    if (changed == 0) return failf("no preset with id {}", preset.id);
  } else {
    ZEMBRIT_TRY(lock->execute(kInsertPreset, preset.name, preset.description, preset.shared,
                              preset.is_default, preset.printer, o.copies, o.collate, o.color,
                              o.duplex, o.media_size, o.orientation, o.quality, o.scale, now, now));
  }
  return {};
}

}  // namespace

Result<void> save_preset(const Database& db, const PrintPreset& preset) {
  auto lock = db.lock();
  return write_preset(lock, lock.now_text(), preset);
}

Result<void> save_presets(const Database& db, const std::vector<PrintPreset>& presets,
                          std::size_t* failed_index) {
  auto lock = db.lock();
  const std::string now = lock.now_text();
  ZEMBRIT_TRY(lock->execute("BEGIN IMMEDIATE"));
  for (std::size_t i = 0; i < presets.size(); ++i) {
    if (auto written = write_preset(lock, now, presets[i]); !written) {
      (void)lock->execute("ROLLBACK");
      if (failed_index) *failed_index = i;
      return std::unexpected(written.error());
    }
  }
  if (auto committed = lock->execute("COMMIT"); !committed) {
    (void)lock->execute("ROLLBACK");
    if (failed_index) *failed_index = presets.size();
    return std::unexpected(committed.error());
  }
  return {};
}

Result<std::vector<PrintPreset>> get_presets(const Database& db) {
  auto lock = db.lock();
  auto stmt = ZEMBRIT_TRY(lock->prepare(fmt::format("SELECT {} FROM presets", kPresetColumns)));
  return collect<PrintPreset>(stmt, preset_from_row);
}

Result<std::vector<std::pair<std::string, std::int64_t>>> job_counts_by_status(const Database& db) {
  using Count = std::pair<std::string, std::int64_t>;
  auto lock = db.lock();
  auto stmt =
      ZEMBRIT_TRY(lock->prepare("SELECT status, COUNT(*) as count FROM print_jobs GROUP BY status"));
  return collect<Count>(stmt, [](const Row& row) -> Result<Count> {
    std::string status = ZEMBRIT_TRY(row.text(0));
    return Count{std::move(status), ZEMBRIT_TRY(row.int64(1))};
  });
}

}  // namespace zembrit::database
