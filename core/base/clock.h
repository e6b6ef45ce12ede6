#pragma once
// One clock for every timer and timestamp, so tests can move time by hand.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace zembrit {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  // Wall-clock time (timestamps).
  virtual time_point now() const = 0;
  // Monotonic time (expiries, intervals).
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;

  // The process's real clock.
  static std::shared_ptr<Clock> system();
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{std::chrono::seconds{1'700'000'000}});
  time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void advance(std::chrono::nanoseconds by);
  void set(time_point to);

 private:
  mutable std::mutex mutex_;
  time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

// RFC 3339 in UTC with the offset "+00:00", as stored in the database and JSON: no fraction at a
// whole second, else 3 digits for whole milliseconds, 6 for whole microseconds, 9 for nanoseconds.
// A year outside 0..9999 gets an explicit sign and at least four digits.
std::string rfc3339(Clock::time_point t);
// Same instant with microseconds and a trailing "Z" (log lines).
std::string rfc3339_micros_z(Clock::time_point t);

}  // namespace zembrit
