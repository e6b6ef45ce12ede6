#pragma once
// Collects log events while it lives, for assertions in tests.
//
//   testing::LogCapture logs;
//   do_something();
//   EXPECT_TRUE(logs.contains("Found 2 Windows printers")) << logs.text();
//
// Every event that passes the installed filter (all levels when none is installed) is recorded
// with its formatted line.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace zembrit::testing {

struct CapturedRecord {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<log::Field> fields;
  std::vector<std::string> spans;
  std::string line;  // the formatted line as the log file would hold it
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  std::vector<std::string> lines() const;
  // Messages only (no time, level or target), in order.
  std::vector<std::string> messages() const;
  // All lines, one per line (handy as a failure message).
  std::string text() const;

  // True when some formatted line contains `text`.
  bool contains(std::string_view text) const;
  // As contains, restricted to one level.
  bool contains(log::Level level, std::string_view text) const;
  // Waits until some line contains `text` (lines logged by other threads); false on timeout.
  bool wait_for(std::string_view text,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Number of lines that contain `text`.
  std::size_t count(std::string_view text) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace zembrit::testing
