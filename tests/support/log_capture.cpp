/*
 * Collects log records for tests through a sink added to the log for the capture's lifetime. The
 * sink turns each record into a CapturedRecord holding its formatted line and appends it under its
 * mutex. Queries copy or scan that list under the same mutex. wait_for sleeps on the condition
 * variable that every new record signals.
 */
#include "tests/support/log_capture.h"

#include <condition_variable>
#include <mutex>

#include "log/line_format.h"

namespace zembrit::testing {

class LogCapture::Sink final : public log::Sink {
 public:
  // The line is formatted with the system clock's time at capture, not a test clock.
  void write(const log::Record& r) override {
    CapturedRecord c{r.level, std::string(r.target), r.message, r.fields, r.spans,
                     log::format_line(r, Clock::system()->now())};
    {
      std::lock_guard lock(mutex);
      records.push_back(std::move(c));
    }
    // Notified after the lock is released, so a waiter wakes to a free mutex.
    changed.notify_all();
  }
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<CapturedRecord> records;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log::add_sink(sink_); }

LogCapture::~LogCapture() { log::remove_sink(sink_); }

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->records;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  // records() returns a copy, so moving fields out of it leaves the capture untouched.
  for (auto& r : records()) out.push_back(std::move(r.line));
  return out;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(std::move(r.message));
  return out;
}

std::string LogCapture::text() const {
  std::string out;
  for (const auto& l : lines()) {
    out += l;
    out += '\n';
  }
  return out;
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(sink_->mutex);
  // The predicate runs under the lock at the start and after each new record. It matches on
  // formatted lines, as contains does. At timeout the result is the predicate's last value.
  return sink_->changed.wait_for(lock, timeout, [&] {
    for (const auto& r : sink_->records)
      if (r.line.find(text) != std::string::npos) return true;
    return false;
  });
}

bool LogCapture::contains(log::Level level, std::string_view text) const {
  std::lock_guard lock(sink_->mutex);
  for (const auto& r : sink_->records)
    if (r.level == level && r.line.find(text) != std::string::npos) return true;
  return false;
}

std::size_t LogCapture::count(std::string_view text) const {
  std::lock_guard lock(sink_->mutex);
  std::size_t n = 0;
  for (const auto& r : sink_->records)
    if (r.line.find(text) != std::string::npos) ++n;
  return n;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->records.clear();
}

}  // namespace zembrit::testing
