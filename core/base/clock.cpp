/*
 * Provides a real clock and a hand-moved clock, and converts instants to and from RFC 3339 text.
 * SystemClock reads the process clocks and keeps no timers, because it inherits the base add_timer
 * and remove_timer. ManualClock keeps a wall time, a monotonic time and a map of timers under one
 * mutex. advance and set move the times under the lock, then run_due_timers takes the due timers
 * out of the map and runs them after the lock is released. rfc3339 writes the shortest exact
 * fraction, rfc3339_micros_z always writes six digits, and read_rfc3339 checks the text's shape
 * before it checks the calendar.
 */
#include "base/clock.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace zembrit {

namespace {

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};

// Floors to the whole second first, so an instant 0.3 s before a second gives the fields of the
// earlier second rather than rounding toward zero.
std::tm utc_tm(Clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

}  // namespace

// The base clock keeps no timers: `due` is destroyed unrun and the id is 0.
Clock::TimerId Clock::add_timer(std::chrono::steady_clock::time_point, std::function<void()>) const { return 0; }

bool Clock::remove_timer(TimerId) const { return false; }

// Made on first call; a function-local static is initialised once even when threads race. Every
// caller shares the same object.
std::shared_ptr<Clock> Clock::system() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// The monotonic time starts at the steady clock's epoch, not at the real steady clock, so only
// differences between its readings mean anything.
ManualClock::ManualClock(time_point start) : wall_(start), steady_(std::chrono::steady_clock::time_point{}) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

// Wall time moves by `by` in either direction, cast to the system clock's tick. Monotonic time
// moves only forward: advance(-5s) moves wall time back 5 s and leaves steady_ as it was.
void ManualClock::advance(std::chrono::nanoseconds by) {
  {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    if (by > std::chrono::nanoseconds::zero()) steady_ += by;
  }
  run_due_timers();
}

void ManualClock::set(time_point to) {
  {
    std::lock_guard lock(mutex_);
    // The step is measured from the current wall time. In the test, set(now + 30s) adds 30 s to
    // steady_, while set(now - 1h) leaves it alone.
    const auto by = std::chrono::duration_cast<std::chrono::steady_clock::duration>(to - wall_);
    if (by > std::chrono::steady_clock::duration::zero()) steady_ += by;
    wall_ = to;
  }
  run_due_timers();
}

// Every call takes a fresh id, even for a timer that runs at once. A deadline at or before the
// current monotonic time never enters the map; `due` runs here, outside the lock, and remove_timer
// on that id returns false.
Clock::TimerId ManualClock::add_timer(std::chrono::steady_clock::time_point deadline,
                                      std::function<void()> due) const {
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    if (deadline > steady_) {
      timers_.emplace(id, Timer{deadline, std::move(due)});
      return id;
    }
  }
  due();
  return id;
}

// Only a timer still in the map can be removed. run_due_timers erases due timers before it runs
// them, so removing one that is running fails.
bool ManualClock::remove_timer(TimerId id) const {
  std::lock_guard lock(mutex_);
  return timers_.erase(id) > 0;
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

// A deadline equal to the monotonic time counts as due. Erasing each due timer under the lock
// means it runs once even if the clock moves again while it runs.
void ManualClock::run_due_timers() {
  std::vector<Timer> due;
  {
    std::lock_guard lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second.deadline <= steady_) {
        due.push_back(std::move(it->second));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Earliest first; timers with one deadline in the order they were added. Run without the lock,
  // so a timer may read the clock or add another.
  std::stable_sort(due.begin(), due.end(), [](const Timer& a, const Timer& b) { return a.deadline < b.deadline; });
  for (auto& t : due) t.due();
}

std::string rfc3339(Clock::time_point t) {
  const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  // Flooring to days keeps the time of day non-negative for instants before the epoch.
  const auto day = std::chrono::floor<std::chrono::days>(ns);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<std::chrono::nanoseconds> time{ns - day};
  const int year = static_cast<int>(date.year());
  const long long sub = time.subseconds().count();

  std::string text;
  // A year of 12345 is written "+12345" and a year of -5 is written "-0005".
  if (year >= 0 && year <= 9999) {
    text = fmt::format("{:04}", year);
  } else {
    text = fmt::format("{}{:04}", year < 0 ? '-' : '+', year < 0 ? -year : year);
  }
  text += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), time.hours().count(),
                      time.minutes().count(), time.seconds().count());
  if (sub != 0) {
    // Example: 42 µs past the second gives sub = 42'000. That is not a multiple of 1'000'000 but
    // is a multiple of 1'000, so it is written ".000042".
    if (sub % 1'000'000 == 0) {
      text += fmt::format(".{:03}", sub / 1'000'000);
    } else if (sub % 1'000 == 0) {
      text += fmt::format(".{:06}", sub / 1'000);
    } else {
      text += fmt::format(".{:09}", sub);
    }
  }
  text += "+00:00";
  return text;
}

namespace {

// Reads exactly `digits` decimal digits at i.
bool read_digits(std::string_view s, std::size_t& i, int digits, int& out) {
  int value = 0;
  for (int n = 0; n < digits; ++n, ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::optional<std::chrono::sys_seconds> read_rfc3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::size_t i = 0;
  // Advances i even on a mismatch; every caller gives up at the first false.
  auto expect = [&](char ch) { return i < s.size() && s[i++] == ch; };
  if (!read_digits(s, i, 4, year) || !expect('-') || !read_digits(s, i, 2, month) || !expect('-') ||
      !read_digits(s, i, 2, day))
    return std::nullopt;
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't' && s[i] != ' ')) return std::nullopt;
  ++i;
  if (!read_digits(s, i, 2, hour) || !expect(':') || !read_digits(s, i, 2, minute) || !expect(':') ||
      !read_digits(s, i, 2, second))
    return std::nullopt;
  // Any number of fraction digits is accepted, but at least one must follow the dot.
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  // An offset or Z is required, so text that ends after the seconds is rejected.
  if (i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh = 0, om = 0;
    if (!read_digits(s, i, 2, oh) || !expect(':') || !read_digits(s, i, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  // Ranges are checked only after the whole shape is read, and a second of 60 is rejected.
  // date.ok() then rejects days such as 30 February.
  if (i != s.size() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  // The offset is subtracted: "2025-03-07T01:00:00+02:00" gives offset 7200 and becomes 23:00 on 6
  // March UTC.
  return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second - offset};
}

std::string rfc3339_micros_z(Clock::time_point t) {
  std::tm tm = utc_tm(t);
  // The value is never negative because the floor is at or before t. It is truncated, so 1.9999999
  // s writes ".999999".
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    t - std::chrono::floor<std::chrono::seconds>(t))
                    .count();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

}  // namespace zembrit
