#pragma once
// The catalogue's connection handle alone, for code that holds or passes a `Database` (the
// engine context does) without running operations: the operations are in database.h, the
// statement layer in sqlite.h.
//
// `Database` is a shared handle to one connection behind a blocking mutex. Every operation of
// database.h holds the mutex from its first to its last statement; code elsewhere that runs
// statements of its own takes `Database::lock()` for as long as it uses the connection, and
// turns rows into records only with the row mappings of rows.h.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zembrit {
class Clock;
}

namespace zembrit::database {

class Connection;

class Database {
  struct State;

 public:
  // The connection, held exclusively while this object lives. When a statement under it changed
  // rows, the deferred writes (see defer) are made again before the connection is let go.
  class Lock {
   public:
    Lock(Lock&&) = default;
    ~Lock();
    Connection& connection();
    Connection* operator->() { return &connection(); }
    // The current time as stored text; a writing operation takes it once.
    std::string now_text() const;
    // Database::retry_deferred and Database::deferred_forms under this lock.
    std::size_t retry_deferred();
    std::vector<std::string> deferred_forms() const;
    // Ids a caller keeps with the deferred writes until it lets them go (the job loop: the jobs
    // sent to the printer whose rows could not say so), as durable state of this catalogue,
    // guarded by this lock like them. keep_mark is false when the id was kept already, drop_mark
    // when it was not kept.
    bool keep_mark(std::int64_t id);
    bool drop_mark(std::int64_t id);
    std::vector<std::int64_t> kept_marks() const;

   private:
    friend class Database;
    Lock(State& state, std::unique_lock<std::timed_mutex> guard);
    // Waits for other connections (SQLite's busy waits) end by `deadline` while this lock lives.
    void bound_busy_waits(std::chrono::steady_clock::time_point deadline);
    State* state_;
    std::unique_lock<std::timed_mutex> guard_;
    std::int64_t changes_at_start_ = 0;
    // The busy wait to restore when the lock goes (-1: unchanged).
    int restore_busy_ms_ = -1;
  };

  // A write that failed because the file could not be written at that moment (locked by another
  // program, disk full, I/O error). It is made again, under the lock, after the next statement
  // on this connection that changed rows and whenever retry_deferred is called; one that fails
  // again stays kept for the next time.
  using DeferredWrite = std::function<Result<void>(Lock&)>;

  // `made_new`: see made_new().
  Database(Connection connection, std::shared_ptr<Clock> clock, bool made_new = false);

  // Blocks until no other operation uses the connection.
  Lock lock() const;
  // The same within `deadline` (at least one try), and every wait for another connection that
  // holds the file ends by the deadline too while the lock lives: what Quit does within its bound.
  // Nothing when another operation held the connection until then.
  std::optional<Lock> lock_until(std::chrono::steady_clock::time_point deadline) const;
  const std::shared_ptr<Clock>& clock() const;
  // `kept_form` (optional) describes the write for a caller that keeps it beyond this process
  // (deferred_forms).
  void defer(DeferredWrite write, std::string kept_form = {}) const;
  // Writes kept by defer and not made yet.
  std::size_t deferred_count() const;
  // Makes every kept write again now (waiting for the connection); the number still kept.
  std::size_t retry_deferred() const;
  // The kept_form of every write still kept, in the order they were deferred.
  std::vector<std::string> deferred_forms() const;
  // The catalogue did not exist before the open that made this handle (database::open made it,
  // with the first rows it was given).
  bool made_new() const;

 private:
  std::shared_ptr<State> state_;
};

// Rows a new catalogue is made with (the program's default preset), written into it through the
// handle before the catalogue takes its name (database::open); the handle is not to be kept.
using FirstRows = std::function<Result<void>(const Database&)>;

}  // namespace zembrit::database
