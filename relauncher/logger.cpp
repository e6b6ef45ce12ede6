/*
 * Formats log events and appends them to one file per UTC day. init_relauncher_logger prepares the
 * folder and opens today's file. It builds a filter from the environment variable followed by
 * "zembrit=debug", then installs a Sink in a function-local static. log_event checks that sink's
 * filter against the fixed target, formats a line and hands it to DailyLogFile::write, which moves
 * to a new file when the UTC day changes.
 */
#include "logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "folders.h"
#include "os_error.h"
#include "base/utf8.h"

namespace zembrit::relauncher {
namespace {

struct Sink {
  LogFilter filter;
  std::unique_ptr<DailyLogFile> file;
};

// The process-wide sink; it lives from set-up until the process ends.
std::unique_ptr<Sink>& installed_sink() {
  // Null until set-up installs a sink; returned by reference so set-up and uninstall can replace
  // or reset it.
  static std::unique_ptr<Sink> sink;
  return sink;
}

std::tm utc(DailyLogFile::TimePoint now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts;
}

std::string utc_day(DailyLogFile::TimePoint now) {
  std::tm t = utc(now);
  return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

std::string current_thread_name() {
  // On Linux the main thread's id equals the process id.
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "<unnamed>";
  return name;
}

// Small numbers in order of first use, as a stable identifier of the logging thread.
unsigned long current_thread_number() {
  static std::atomic<unsigned long> next{1};
  // Set once per thread on its first call: the first thread to log gets 1, the next 2.
  thread_local unsigned long number = next.fetch_add(1);
  return number;
}

}  // namespace

DailyLogFile::DailyLogFile(std::filesystem::path folder, std::string prefix)
    : folder_(std::move(folder)), prefix_(std::move(prefix)) {}

DailyLogFile::~DailyLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path DailyLogFile::path_for(TimePoint now) const {
  return folder_ / (prefix_ + "." + utc_day(now));
}

Result<> DailyLogFile::open(TimePoint now) {
  const std::filesystem::path path = path_for(now);
  // Private to the user, and never through a link: one planted in the folder would have the
  // log written wherever it points.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // On failure fd_ and day_ are kept, so the previous file stays in use.
  if (fd < 0) return fail(os_error_text(errno));
  (void)::fchmod(fd, 0600);  // a file left by an earlier version may be readable by others
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  day_ = utc_day(now);
  return {};
}

void DailyLogFile::write(std::string_view line, TimePoint now) {
  // A failed switch keeps writing to the previous day's file rather than losing the line.
  if (utc_day(now) != day_) (void)open(now);
  if (fd_ < 0) return;
  while (!line.empty()) {
    // A short write continues with the rest and EINTR is retried; any other error drops what is
    // left of the line.
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::string format_log_line(DailyLogFile::TimePoint now, LogLevel level,
                            std::string_view thread_name, unsigned long thread_id,
                            std::string_view file, unsigned line, std::string_view message) {
  std::tm t = utc(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  micros %= 1000000;
  // Before the epoch the remainder is negative: -1 µs becomes 999999.
  if (micros < 0) micros += 1000000;
  // {:>5} pads the level to five columns, so INFO follows the separating space as " INFO".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {} ThreadId({:02}) {}:{}: {}\n",
                     t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                     micros, level_name(level), thread_name, thread_id, file, line, message);
}

void log_event(LogLevel level, std::string_view message, std::source_location where) {
  Sink* sink = installed_sink().get();
  // The filter is asked about the fixed kLogTarget, not the source file.
  if (sink == nullptr || !sink->filter.enabled(level, kLogTarget)) return;
  const auto now = std::chrono::system_clock::now();
  sink->file->write(format_log_line(now, level, current_thread_name(), current_thread_number(),
                                    source_path_for_log(where.file_name()), where.line(),
                                    utf8::lossy(message)),
                    now);
}

void vlog(bool verbose, std::string_view message, std::source_location where) {
  if (!verbose) return;
  log_event(LogLevel::Info, message, where);
}

Result<> init_relauncher_logger() {
  const std::filesystem::path folder = relauncher_log_folder();
  if (auto prepared = prepare_log_folder(folder); !prepared) return prepared;

  auto file = std::make_unique<DailyLogFile>(folder, "relauncher.log");
  if (auto opened = file->open(std::chrono::system_clock::now()); !opened) {
    return fail(fmt::format("Failed to open log file: {}", opened.error()));
  }

  auto sink = std::make_unique<Sink>();
  if (const char* list = std::getenv(kLogFilterVariable)) sink->filter.add_list(list);
  // Added after the list, this replaces any "zembrit" directive from the variable; a longer target
  // such as "zembrit_relauncher" still decides.
  sink->filter.add({"zembrit", LevelFilter::Debug});
  sink->file = std::move(file);

  // A second set-up keeps the first sink: the warning and the next "Logger initialized" go into
  // it, the new file closes with `sink`, and success is returned.
  if (installed_sink()) {
    log_event(LogLevel::Warn,
              "Failed to initialize logger: a process-wide log sink has already been installed");
  } else {
    installed_sink() = std::move(sink);
  }
  log_event(LogLevel::Info, fmt::format("Logger initialized, log directory: {}", folder.string()));
  return {};
}

namespace detail {
// Destroying the sink closes its file; later events are dropped.
void uninstall_logger() { installed_sink().reset(); }
}  // namespace detail

}  // namespace zembrit::relauncher
