#pragma once
// The daily log file: "zembrit.log." + UTC date ("zembrit.log.2025-03-07") in the logs folder.
//
//   auto file = log::start_daily_log(ctx.logs_dir());   // opens the file, installs it + ZEMBRIT_LOG filter
//   if (!file) return fatal(file.error());
//
// Lines are formatted on the logging thread and queued (at most kQueueCapacity lines; a new line
// is dropped when the queue is full, the caller never waits). One writer thread appends them to
// the file of the line's date, one write per batch. A line wakes the writer only when it waits
// for work; after a batch the writer gathers lines for kGatherTime before the next one (sooner
// when the queue grows long, or on flush and stop), so a busy program pays no wake-up per line, so the first line after midnight UTC begins the next file. Files
// are opened for appending. The folder is made private to the user (0700) and the files are
// 0600: lines name documents, printers and accounts. The files of the last kKeptDays days are
// kept; older ones are removed when the file is opened and at each change of day.
//
// A day's file is bounded (a chatty script or a flood of requests must not fill the disk): past
// three quarters of `max_day_bytes` its DEBUG and TRACE lines are dropped, so the lines that
// tell what happened to jobs still fit; past `max_day_bytes` every line is dropped. Each bound
// is announced by one WARN when it is reached, and how many lines were dropped is noted in the
// file at most once an hour, at the change of day and when the file is closed (the notes may
// pass the bound by their few bytes).
//
// A write that fails (a full disk, a file system turned read-only) loses its batch: what part
// of it reached the file is cut off again, so no half line is left to be glued to the next, and
// the first write that succeeds afterwards begins with a WARN that says how many lines were lost,
// between which times, and why.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "log/log.h"

namespace zembrit::log {

inline constexpr std::string_view kLogFilePrefix = "zembrit.log";
inline constexpr std::size_t kQueueCapacity = 128'000;
inline constexpr int kKeptDays = 14;  // today's file and the 13 before it
inline constexpr std::chrono::milliseconds kGatherTime{5};
inline constexpr std::uint64_t kMaxDayBytes = 256ull << 20;  // 256 MiB

inline constexpr std::chrono::hours kDropNoteInterval{1};

struct DailyFileOptions {
  std::string prefix = std::string(kLogFilePrefix);
  std::size_t queue_capacity = kQueueCapacity;
  std::uint64_t max_day_bytes = kMaxDayBytes;
  std::shared_ptr<Clock> clock = Clock::system();
  // The system's write(2); tests put a failing one in its place.
  ssize_t (*write)(int fd, const void* data, std::size_t size) = nullptr;
};

// "<prefix>.YYYY-MM-DD" for the UTC date of `t`.
std::string daily_file_name(std::string_view prefix, Clock::time_point t);
// Removes the daily files of `prefix` in `folder` dated before the kKeptDays days that end with
// the UTC date of `now`. Other files are left alone; failures are ignored.
void remove_old_daily_files(const std::filesystem::path& folder, std::string_view prefix,
                            Clock::time_point now);

class DailyFile final : public Sink {
 public:
  // Opens today's file (creating it) and starts the writer thread.
  static Result<std::shared_ptr<DailyFile>> open(const std::filesystem::path& folder,
                                                 DailyFileOptions options = {});
  ~DailyFile() override;  // writes what is queued, then stops the writer

  void write(const Record& record) override;
  // Queues one finished line of `level` stamped `time`; false when it was dropped (queue full).
  bool push(Clock::time_point time, std::string line, Level level = Level::Info);

  // Waits until every line queued so far is written (not while paused).
  void flush();
  // Lines dropped because the queue was full.
  std::uint64_t dropped() const;
  // Lines dropped because their day's file reached its bound (DEBUG and TRACE lines past three
  // quarters of max_day_bytes, all lines past it).
  std::uint64_t dropped_over_cap() const;
  // Lines lost because writing them failed.
  std::uint64_t lost() const;
  // The file the writer appends to now.
  std::filesystem::path current_path() const;

  // Tests: stop / restart the writer taking lines off the queue.
  void pause();
  void resume();

  struct Private;
  DailyFile(const std::filesystem::path& folder, DailyFileOptions options, Private);

 private:
  struct Item {
    Clock::time_point time;
    std::string line;
    Level level = Level::Info;
  };
  Result<> open_for(Clock::time_point t);  // writer thread only (and open())
  void run();
  // The writer thread's steps for one day's run of lines.
  std::size_t add_line(const Item& item, std::string& buffer);  // 1 when the line was added
  void note_drops(Clock::time_point time, std::string& buffer, bool always);
  void write_buffer(std::string& buffer, std::size_t lines, Clock::time_point first, Clock::time_point last);
  std::string note_line(Level level, Clock::time_point time, std::string message) const;

  std::filesystem::path folder_;
  DailyFileOptions options_;
  int fd_ = -1;
  std::int64_t day_ = 0;  // days since the epoch of the open file
  std::uint64_t day_bytes_ = 0;  // size of the open file (writer thread only)
  bool capped_ = false;          // the open file reached max_day_bytes (writer thread only)
  bool chatty_capped_ = false;   // the open file passed the bound of DEBUG and TRACE lines
  // Lines of the open file's day dropped at its bounds and not yet noted, and when the last
  // note was written (writer thread only).
  std::uint64_t unnoted_drops_ = 0;
  Clock::time_point last_drop_note_{};
  // Lines whose write failed and that no note has told of yet (writer thread only).
  std::uint64_t unnoted_lost_ = 0;
  Clock::time_point lost_from_{}, lost_to_{};
  std::string lost_cause_;
  bool cut_line_ = false;  // a failed write left part of a line that could not be cut off
  std::filesystem::path path_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // writer: lines or stop
  std::condition_variable written_;  // flush: progress
  std::deque<Item> queue_;
  std::uint64_t pushed_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_over_cap_ = 0;
  std::uint64_t lost_ = 0;
  bool paused_ = false;
  bool stop_ = false;
  bool writer_waiting_ = false;  // blocked until a line comes: the next push wakes it
  bool flush_wanted_ = false;    // ends the writer's gathering at once
  std::thread writer_;
};

// Opens the daily file in `logs_dir`, installs it as a sink and installs the program's filter
// (Filter::from_environment()). The folder must exist.
Result<std::shared_ptr<DailyFile>> start_daily_log(const std::filesystem::path& logs_dir);

}  // namespace zembrit::log
