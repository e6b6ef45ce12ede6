#pragma once
// A thin RAII layer over libsqlite3: one connection, statements prepared per call, parameters
// bound by position and rows read by column index. Values only ever travel as bound parameters;
// statement texts are fixed strings of the callers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zembrit::database {

// The current row of a statement. Each accessor checks the column's storage class and range and
// fails with a conversion error that names the column.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  std::string column_name(int index) const;
  bool is_null(int index) const;

  Result<std::int64_t> int64(int index) const;
  Result<std::optional<std::int64_t>> optional_int64(int index) const;
  Result<std::int32_t> int32(int index) const;
  Result<std::uint32_t> uint32(int index) const;
  // Read as a signed 32-bit value; any non-zero value is true.
  Result<bool> boolean(int index) const;
  Result<std::string> text(int index) const;
  Result<std::optional<std::string>> optional_text(int index) const;
  // Null reads as the empty text.
  Result<std::string> text_or_empty(int index) const;

 private:
  Error conversion_error(int index, std::string_view what) const;
  sqlite3_stmt* stmt_;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameter numbers start at 1.
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_null(int index);

  // Binds one value by its C++ type: integers and enums as INTEGER (bool as 0/1), texts as TEXT,
  // std::nullopt / nullptr as NULL, an optional as its value or NULL.
  template <class T>
  Result<void> bind(int index, const T& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (detail::is_optional<V>::value) {
      if (!value) return bind_null(index);
      return bind(index, *value);
    } else if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
      return bind_null(index);
    } else if constexpr (std::is_same_v<V, bool>) {
      return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<V>) {
      static_assert(sizeof(V) < 8 || std::is_signed_v<V>, "64-bit unsigned values do not fit");
      return bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
      return bind_text(index, std::string_view(value));
    } else {
      static_assert(sizeof(V) == 0, "no SQLite binding for this type");
    }
  }

  // Binds the values to the parameters 1, 2, ... in order.
  template <class... T>
  Result<void> bind_all(const T&... values) {
    Result<void> result;
    if constexpr (sizeof...(T) > 0) {
      int index = 0;
      (void)((result = bind(++index, values), result.has_value()) && ...);
    }
    return result;
  }

  // One step: true when a row is ready (see row()), false when the statement is done.
  Result<bool> step();
  // Steps until done; for statements whose rows are not wanted.
  Result<void> run();
  // The current row; valid after step() returned true and until the next step.
  Row row() const { return Row(stmt_); }
  std::string sql() const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  struct Options {
    bool create = true;             // create the file when missing
    bool read_only = false;
    int busy_timeout_ms = 5000;
  };

  // Opens `filename` (a path, or a "file:" URI) read-write, with URI names accepted and
  // SQLite's own per-connection mutex switched off: the owner serialises use.
  static Result<Connection> open(const std::string& filename, const Options& options);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares exactly one statement; text after it other than white space is refused.
  Result<Statement> prepare(std::string_view sql);

  // Prepares one statement, binds `params` by position, runs it to the end and returns the
  // number of rows it changed.
  template <class... T>
  Result<int> execute(std::string_view sql, const T&... params) {
    auto stmt = ZEMBRIT_TRY(prepare(sql));
    ZEMBRIT_TRY(stmt.bind_all(params...));
    ZEMBRIT_TRY(stmt.run());
    return changes();
  }

  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  int changes() const;
  // Rows changed by every INSERT, UPDATE or DELETE since the connection was opened.
  std::int64_t total_changes() const;
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

  // Calls `observer` with the text of each statement as it starts running, its parameters
  // unexpanded: a seam that lets tests count the queries an operation makes. An empty function
  // removes it.
  using StatementObserver = std::function<void(std::string_view sql)>;
  void observe_statements(StatementObserver observer);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementObserver> observer_;
};

// The error of the last failed call on `db`: SQLite's message, its extended result code as code.
Error sqlite_error(sqlite3* db);

// A failure that may pass when the write is made again later: the file is locked by another
// connection, the disk is full, or an I/O error occurred.
bool is_transient_failure(const Error& error);
// The file is not a database or is damaged.
bool is_damaged_file(const Error& error);

// What kept a write from reaching the disk, as far as the one who sent it is concerned.
enum class StorageFault {
  None,    // not a fault of the storage
  Locked,  // another connection or program holds the file
  Full,    // the disk (or the file's size limit) is full
  Io,      // the file system failed a read, write or sync
};
StorageFault storage_fault(const Error& error);

}  // namespace zembrit::database
