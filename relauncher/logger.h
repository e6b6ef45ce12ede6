#pragma once
// The relauncher's log: a daily file "relauncher.log.<YYYY-MM-DD>" (UTC date) in the log folder,
// written only by verbose runs. Progress messages go through `vlog`; nothing is ever printed to
// the console from here, and colour codes are never written.

#include <chrono>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

#include "log_filter.h"
#include "result.h"

namespace zembrit::relauncher {

inline constexpr std::string_view kLogTarget = "zembrit_relauncher";
inline constexpr const char* kLogFilterVariable = "ZEMBRIT_LOG";

// Creates the log folder, opens today's file and installs the process-wide sink, then logs
// "Logger initialized, log directory: <folder>". A sink installed earlier stays and gets a WARN.
Result<> init_relauncher_logger();

// One INFO event holding `message` when `verbose` is true; nothing otherwise. Bytes of the
// message that are not UTF-8 (from paths) are written as U+FFFD.
void vlog(bool verbose, std::string_view message,
          std::source_location where = std::source_location::current());

// Emits one event to the installed sink (dropped when there is none or the filter refuses it).
void log_event(LogLevel level, std::string_view message,
               std::source_location where = std::source_location::current());

// An append-only file per UTC day: the first line written on a new day opens the next file.
class DailyLogFile {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  DailyLogFile(std::filesystem::path folder, std::string prefix);
  ~DailyLogFile();
  DailyLogFile(const DailyLogFile&) = delete;
  DailyLogFile& operator=(const DailyLogFile&) = delete;

  // Opens (creating or appending) the file of `now`'s day.
  Result<> open(TimePoint now);
  // Writes one whole line, switching files when the day has changed.
  void write(std::string_view line, TimePoint now);

  std::filesystem::path path_for(TimePoint now) const;

 private:
  std::filesystem::path folder_;
  std::string prefix_;
  std::string day_;
  int fd_ = -1;
};

// One log line: UTC time stamp, level, thread name, thread id, file:line, message.
std::string format_log_line(DailyLogFile::TimePoint now, LogLevel level,
                            std::string_view thread_name, unsigned long thread_id,
                            std::string_view file, unsigned line, std::string_view message);

// The file name as written in log lines: relative to the source tree.
std::string_view source_path_for_log(std::string_view file);

namespace detail {
// Removes the process-wide sink (tests run several set-ups in one process).
void uninstall_logger();
}  // namespace detail

}  // namespace zembrit::relauncher
