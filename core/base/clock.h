#pragma once
// One clock for every timer and timestamp, so tests can move time by hand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zembrit {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  // Wall-clock time (timestamps).
  virtual time_point now() const = 0;
  // Monotonic time (expiries, intervals).
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;

  // Whether the monotonic time is the process's steady clock: then waits use real timers.
  virtual bool follows_real_time() const { return true; }
  // Timers on a clock that does not follow real time. `due` runs once, on the thread that moves
  // the clock, when the monotonic time reaches `deadline` (at once on this thread when it already
  // has). A clock that follows real time keeps no timers and returns 0.
  // Waiting tasks use async::sleep_for (async/sleep.h), which takes the right kind of wait.
  using TimerId = std::uint64_t;
  virtual TimerId add_timer(std::chrono::steady_clock::time_point deadline, std::function<void()> due) const;
  // Removes a timer that has not run; false when it has run, is running or never was.
  virtual bool remove_timer(TimerId id) const;

  // The process's real clock.
  static std::shared_ptr<Clock> system();
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{std::chrono::seconds{1'700'000'000}});
  time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  // Both move the monotonic time too (never backwards) and run the timers that fall due.
  void advance(std::chrono::nanoseconds by);
  void set(time_point to);

  bool follows_real_time() const override { return false; }
  TimerId add_timer(std::chrono::steady_clock::time_point deadline, std::function<void()> due) const override;
  bool remove_timer(TimerId id) const override;
  // Timers not yet run.
  std::size_t pending_timers() const;

 private:
  struct Timer {
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> due;
  };
  void run_due_timers();

  mutable std::mutex mutex_;
  time_point wall_;
  std::chrono::steady_clock::time_point steady_;
  mutable TimerId next_id_ = 1;
  mutable std::map<TimerId, Timer> timers_;
};

// RFC 3339 in UTC with the offset "+00:00", as stored in the database and JSON: no fraction at a
// whole second, else 3 digits for whole milliseconds, 6 for whole microseconds, 9 for nanoseconds.
// A year outside 0..9999 gets an explicit sign and at least four digits.
std::string rfc3339(Clock::time_point t);
// Same instant with microseconds and a trailing "Z" (log lines).
std::string rfc3339_micros_z(Clock::time_point t);
// Reads RFC 3339 text with its offset, YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM) ("t" or a
// space may stand for "T", "z" for "Z"), as the instant in whole seconds (the fraction is read
// and dropped). Nothing when the text has another form or names no calendar date or time.
std::optional<std::chrono::sys_seconds> read_rfc3339(std::string_view text);

}  // namespace zembrit
