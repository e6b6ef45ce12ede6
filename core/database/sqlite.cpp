/*
 * Wraps the SQLite C API in three owning types: a Connection opens a handle and prepares one
 * statement at a time, a Statement binds parameters and steps, and a Row reads typed values from
 * the current result row. Row keeps only the raw statement pointer, so it is valid only while its
 * Statement lives and until the next step. Failures become an Error carrying SQLite's message and
 * extended result code. The classifier functions mask that code down to its primary part to sort
 * errors into transient, storage and damaged-file cases.
 */
#include "database/sqlite.h"

#include <sqlite3.h>

#include <limits>

namespace zembrit::database {

namespace {

// Names a storage class for conversion messages; any code other than the four value classes is
// reported as "null".
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// True when the text holds only spaces, tabs, line breaks and semicolons, or nothing at all.
// prepare uses it to accept a trailing "; " after a single statement.
bool only_blank(const char* text) {
  for (; *text != '\0'; ++text) {
    if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r' && *text != ';') return false;
  }
  return true;
}

}  // namespace

// A null handle means sqlite3_open_v2 could not allocate one, which SQLite reports only for lack
// of memory.
Error sqlite_error(sqlite3* db) {
  if (db == nullptr) return Error("out of memory");
  return Error(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

// The low byte is the primary result code. For example, SQLITE_IOERR_WRITE is 10 | (3 << 8) = 778,
// and 778 & 0xff = 10, which is SQLITE_IOERR.
bool is_transient_failure(const Error& error) {
  switch (error.code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
      return true;
    default:
      return false;
  }
}

// SQLITE_READONLY counts as an I/O fault here, but is_transient_failure does not treat it as
// transient.
StorageFault storage_fault(const Error& error) {
  switch (error.code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StorageFault::Locked;
    case SQLITE_FULL:
      return StorageFault::Full;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
      return StorageFault::Io;
    default:
      return StorageFault::None;
  }
}

bool is_damaged_file(const Error& error) {
  const long primary = error.code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }

// SQLite can return no name, for example when it runs out of memory; "#index" then stands in, so
// error messages always name something.
std::string Row::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : fmt::format("#{}", index);
}

bool Row::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

Error Row::conversion_error(int index, std::string_view what) const {
  return Error(fmt::format("Conversion error in column {} ({}): {}", index, column_name(index), what));
}

// Only the INTEGER storage class is accepted. A REAL or a TEXT holding digits is refused, not
// coerced as sqlite3_column_int64 alone would do.
Result<std::int64_t> Row::int64(int index) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(Error(fmt::format("Invalid column index: {}", index)));
  }
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_INTEGER) {
    return std::unexpected(
        conversion_error(index, fmt::format("expected integer, found {}", storage_class_name(type))));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::optional<std::int64_t>> Row::optional_int64(int index) const {
  // Null becomes an empty optional only for an index in range. An out-of-range index falls through
  // to int64, which reports it as invalid.
  if (index >= 0 && index < column_count() && is_null(index)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(ZEMBRIT_TRY(int64(index)));
}

Result<std::int32_t> Row::int32(int index) const {
  const std::int64_t value = ZEMBRIT_TRY(int64(index));
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(
        conversion_error(index, fmt::format("{} is out of range for a 32-bit integer", value)));
  }
  return static_cast<std::int32_t>(value);
}

// Negative values are refused; for example, -1 fails instead of wrapping to 4294967295.
Result<std::uint32_t> Row::uint32(int index) const {
  const std::int64_t value = ZEMBRIT_TRY(int64(index));
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(conversion_error(
        index, fmt::format("{} is out of range for an unsigned 32-bit integer", value)));
  }
  return static_cast<std::uint32_t>(value);
}

// Goes through int32, so 4294967296 fails the range check instead of reading as true.
Result<bool> Row::boolean(int index) const {
  return ZEMBRIT_TRY(int32(index)) != 0;
}

Result<std::string> Row::text(int index) const {
  if (index < 0 || index >= column_count()) {
    return std::unexpected(Error(fmt::format("Invalid column index: {}", index)));
  }
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) {
    return std::unexpected(
        conversion_error(index, fmt::format("expected text, found {}", storage_class_name(type))));
  }
  // The text pointer is fetched before the byte count so that the count is the UTF-8 length. The
  // copy uses that count, so embedded zero bytes are kept.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  return std::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Row::optional_text(int index) const {
  if (index >= 0 && index < column_count() && is_null(index)) return std::optional<std::string>{};
  return std::optional<std::string>(ZEMBRIT_TRY(text(index)));
}

Result<std::string> Row::text_or_empty(int index) const {
  return ZEMBRIT_TRY(optional_text(index)).value_or(std::string());
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Finalizes the statement this object owns before taking the other's; finalizing a null pointer
// does nothing.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(sqlite_error(db_));
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view's storage may go away as soon as this
// returns.
Result<void> Statement::bind_text(int index, std::string_view value) {
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return std::unexpected(sqlite_error(db_));
  }
  return {};
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(sqlite_error(db_));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_));
}

// Steps until SQLITE_DONE, discarding rows; the first failing step ends the loop with that error.
Result<void> Statement::run() {
  while (true) {
    if (!ZEMBRIT_TRY(step())) return {};
  }
}

std::string Statement::sql() const {
  const char* text = sqlite3_sql(stmt_);
  return text != nullptr ? text : "";
}

// ---- Connection ----

Result<Connection> Connection::open(const std::string& filename, const Options& options) {
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  // Even when open fails, sqlite3_open_v2 usually returns a handle that holds the error message.
  Connection connection(db);  // closes the handle on every path below
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db));
  // With extended codes on, Error.code carries values such as 778, which is why the classifiers
  // mask with 0xff.
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, options.busy_timeout_ms) != SQLITE_OK) {
    return std::unexpected(sqlite_error(db));
  }
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), observer_(std::move(other.observer_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    observer_ = std::move(other.observer_);
  }
  return *this;
}

void Connection::observe_statements(StatementObserver observer) {
  if (!observer) {
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    observer_.reset();
    return;
  }
  // The callback's context is the heap cell, which stays where it is when the connection moves.
  observer_ = std::make_unique<StatementObserver>(std::move(observer));
  sqlite3_trace_v2(
      db_, SQLITE_TRACE_STMT,
      [](unsigned, void* context, void*, void* text) -> int {
        // The statement's text, or a "--" comment when a trigger of it starts: not a statement.
        const char* sql = static_cast<const char*>(text);
        if (sql && !std::string_view(sql).starts_with("--")) (*static_cast<StatementObserver*>(context))(sql);
        return 0;
      },
      observer_.get());
}

// sqlite3_close_v2 on a null handle (after a move) does nothing.
Connection::~Connection() { sqlite3_close_v2(db_); }

Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return fail("the database connection is closed");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_));
  // The Statement is constructed before the checks, so the prepared statement is finalized on the
  // failure returns below.
  Statement statement(db_, stmt);
  // SQLite returns no statement when the text is empty or holds only comments and white space.
  if (stmt == nullptr) return fail("the statement text holds no statement");
  // tail points just past the first statement. "SELECT 1; " passes, while "SELECT 1; SELECT 2" is
  // refused, so a caller cannot run a second statement by accident.
  if (tail != nullptr && tail < sql.data() + sql.size() &&
      !only_blank(std::string(tail, sql.data() + sql.size()).c_str())) {
    return fail("the statement text holds more than one statement");
  }
  return statement;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

std::int64_t Connection::total_changes() const { return db_ != nullptr ? sqlite3_total_changes64(db_) : 0; }

// Autocommit is off only between BEGIN and COMMIT or ROLLBACK, which makes it the test for an open
// transaction.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

}  // namespace zembrit::database
