/*
 * Writes log lines to one file per UTC day in a folder, named "<prefix>.YYYY-MM-DD", through a
 * background writer thread. write and push append formatted lines to a bounded queue under mutex_.
 * run takes the whole queue as a batch, joins consecutive lines of one day into a buffer, and
 * writes it with write_buffer, switching files through open_for when the day changes. add_line
 * keeps a per-day size bound, with a lower one for DEBUG and TRACE lines, and note_drops and
 * write_buffer add warning lines about dropped or lost lines. flush waits on the pushed_ and done_
 * counters, pause keeps the writer from taking batches, and the destructor stops and joins the
 * thread.
 */
#include "log/daily_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/clock.h"
#include "log/filter.h"
#include "log/line_format.h"

namespace zembrit::log {

// An empty tag passed to the constructor; open builds one so that make_shared can construct the
// object.
struct DailyFile::Private {};

namespace {

// Whole days since the clock's epoch, floored rather than truncated, so every time within one UTC
// day maps to the same number.
std::int64_t utc_day(Clock::time_point t) {
  return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

// Writes all of `data`; on failure `written` tells how much of it reached the file and the
// result is the errno.
int write_all(ssize_t (*write_fn)(int, const void*, std::size_t), int fd, const std::string& data,
              std::size_t& written) {
  written = 0;
  // Loops because write may accept only part of the data.
  while (written < data.size()) {
    ssize_t n = write_fn(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that accepts nothing is reported as a full disk, so the loop cannot spin forever.
    if (n == 0) return ENOSPC;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

// DEBUG and TRACE lines are held to the lower bound of three quarters of max_day_bytes.
bool chatty(Level level) { return level == Level::Debug || level == Level::Trace; }

}  // namespace

std::string daily_file_name(std::string_view prefix, Clock::time_point t) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

namespace {

// The date of "<prefix>.YYYY-MM-DD" as days since the epoch; nullopt for any other name.
std::optional<std::int64_t> daily_file_day(std::string_view name, std::string_view prefix) {
  // The prefix, a dot and ten date characters make 11 more characters; this length check also
  // keeps every index into date below in range.
  if (name.size() != prefix.size() + 11 || !name.starts_with(prefix) || name[prefix.size()] != '.')
    return std::nullopt;
  const std::string_view date = name.substr(prefix.size() + 1);
  int parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t digits = part == 0 ? 4 : 2;
    // The year takes four digits, and the month and day each take a '-' and two digits, so at ends
    // at 10.
    if (part > 0 && date[at++] != '-') return std::nullopt;
    for (std::size_t i = 0; i < digits; ++i, ++at) {
      if (date[at] < '0' || date[at] > '9') return std::nullopt;
      parts[part] = parts[part] * 10 + (date[at] - '0');
    }
  }
  const std::chrono::year_month_day ymd{std::chrono::year(parts[0]),
                                        std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  // Rejects impossible dates such as month 13, so files with such names are never removed.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

}  // namespace

void remove_old_daily_files(const std::filesystem::path& folder, std::string_view prefix,
                            Clock::time_point now) {
  // If kKeptDays were 7 and today were day d, days d-6 through d would be kept and older ones
  // removed.
  const std::int64_t first_kept = utc_day(now) - (kKeptDays - 1);
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  // An error while iterating silently ends the loop. Only regular files with a valid dated name
  // older than first_kept are removed, and removal errors are ignored.
  for (; !ec && it != end; it.increment(ec)) {
    const auto day = daily_file_day(it->path().filename().native(), prefix);
    if (!day || *day >= first_kept) continue;
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec)) continue;
    std::error_code removed;
    std::filesystem::remove(it->path(), removed);
  }
}

DailyFile::DailyFile(const std::filesystem::path& folder, DailyFileOptions options, Private)
    : folder_(folder), options_(std::move(options)) {
  // Fills in defaults. A capacity of 0 would drop every line, so the capacity is at least 1.
  if (!options_.clock) options_.clock = Clock::system();
  if (options_.write == nullptr) options_.write = ::write;
  if (options_.queue_capacity == 0) options_.queue_capacity = 1;
}

Result<std::shared_ptr<DailyFile>> DailyFile::open(const std::filesystem::path& folder,
                                                   DailyFileOptions options) {
  auto file = std::make_shared<DailyFile>(folder, std::move(options), Private{});
  // The folder may have been made by an earlier version, or by create_directories (umask).
  (void)::chmod(folder.c_str(), 0700);
  // The current day's file is opened before the thread starts, so run always has a file descriptor
  // to write to.
  ZEMBRIT_TRY(file->open_for(file->options_.clock->now()));
  try {
    // The thread holds a raw pointer, which stays valid because the destructor joins the thread
    // first.
    file->writer_ = std::thread([f = file.get()] { f->run(); });
  } catch (const std::system_error& e) {
    return failf("Failed to start the log writer thread: {}", e.what());
  }
  return file;
}

DailyFile::~DailyFile() {
  {
    std::lock_guard lock(mutex_);
    // run returns only once stop_ is set and the queue is empty, so queued lines are written
    // before the join returns.
    stop_ = true;
    paused_ = false;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) {
    // What the file has not told yet: lines dropped at its bound, lines lost to failed writes.
    std::string notes;
    const Clock::time_point now = options_.clock->now();
    note_drops(now, notes, true);
    // Passes 0 lines so that notes are not counted as lost. The call also runs when only a
    // lost-lines note is pending.
    if (!notes.empty() || unnoted_lost_ > 0) write_buffer(notes, 0, now, now);
    ::close(fd_);
  }
}

Result<> DailyFile::open_for(Clock::time_point t) {
  auto path = folder_ / daily_file_name(options_.prefix, t);
  // O_APPEND continues an existing file of the same day. Its size is read below so the day's bound
  // counts what the file already holds.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return failf("Failed to open log file {}: {}", path.string(), std::strerror(errno));
  (void)::fchmod(fd, 0600);  // a file left by an earlier version may be readable by others
  struct stat st{};
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // The old descriptor is closed only after the new one opened; on failure the function returns
  // early and the old file stays in use.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  day_ = utc_day(t);
  day_bytes_ = size;
  capped_ = size >= options_.max_day_bytes;
  // For example, a max_day_bytes of 1000 gives a bound of 750 for DEBUG and TRACE lines.
  chatty_capped_ = size >= options_.max_day_bytes / 4 * 3;
  unnoted_drops_ = 0;
  last_drop_note_ = t;
  // Pruning runs at each opening, so a long-running process removes old files at every day change.
  remove_old_daily_files(folder_, options_.prefix, t);
  // Only path_ is guarded, because current_path reads it from other threads. The other fields are
  // used by the writer thread, or before it starts and after it is joined.
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
  return {};
}

void DailyFile::write(const Record& record) {
  auto now = options_.clock->now();
  // The time is taken here, so the line's own time decides its day file, not the time the writer
  // runs.
  push(now, format_line(record, now), record.level);
}

bool DailyFile::push(Clock::time_point time, std::string line, Level level) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // A full queue drops the line and counts it in dropped_, separately from the per-day size
    // bound.
    if (queue_.size() >= options_.queue_capacity) {
      ++dropped_;
      return false;
    }
    queue_.push_back(Item{time, std::move(line), level});
    ++pushed_;
    // A gathering writer is left alone until the queue is half full.
    wake = writer_waiting_ || queue_.size() >= std::max<std::size_t>(1, options_.queue_capacity / 2);
    if (wake) writer_waiting_ = false;
  }
  if (wake) wake_.notify_one();
  return true;
}

void DailyFile::run() {
  std::deque<Item> batch;
  std::string buffer;
  bool gather = false;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      const std::size_t half = std::max<std::size_t>(1, options_.queue_capacity / 2);
      // After a batch, the writer waits up to kGatherTime for more lines so that bursts go out in
      // fewer writes. A stop, a flush or a half-full queue ends the wait early.
      if (gather)
        wake_.wait_for(lock, kGatherTime, [&] { return stop_ || flush_wanted_ || queue_.size() >= half; });
      writer_waiting_ = true;
      wake_.wait(lock, [&] { return stop_ || (!paused_ && !queue_.empty()); });
      writer_waiting_ = false;
      if (queue_.empty() && stop_) return;
      flush_wanted_ = false;
      // The swap takes the whole queue and leaves queue_ empty, because batch was cleared after
      // the last round.
      batch.swap(queue_);
    }
    gather = true;
    for (std::size_t i = 0; i < batch.size();) {
      // A line of another day goes to that day's file; if it cannot be opened, keep the old one.
      if (utc_day(batch[i].time) != day_) {
        std::string notes;
        note_drops(batch[i].time, notes, true);  // the old day's last word on its dropped lines
        write_buffer(notes, 0, batch[i].time, batch[i].time);
        (void)open_for(batch[i].time);
      }
      buffer.clear();
      std::size_t j = i;
      std::size_t lines = 0;
      // Consecutive lines of the current day go into one buffer. lines counts only those the size
      // bound let through.
      for (; j < batch.size() && utc_day(batch[j].time) == day_; ++j) lines += add_line(batch[j], buffer);
      // If open_for failed, day_ still differs from this line's day and the loop took nothing;
      // writing the line here ensures progress.
      if (j == i) {  // new day's file could not be opened: write this line where we are
        lines += add_line(batch[i], buffer);
        j = i + 1;
      }
      // A periodic drop note, added only once kDropNoteInterval has passed since the last one.
      note_drops(batch[j - 1].time, buffer, false);
      write_buffer(buffer, lines, batch[i].time, batch[j - 1].time);
      if (lines < j - i) {
        std::lock_guard lock(mutex_);
        dropped_over_cap_ += (j - i) - lines;
      }
      i = j;
    }
    {
      std::lock_guard lock(mutex_);
      // Counted after writing, including dropped or lost lines, so that flush can tell the batch
      // is handled.
      done_ += batch.size();
    }
    batch.clear();
    written_.notify_all();
  }
}

void DailyFile::flush() {
  std::unique_lock lock(mutex_);
  // Waits only for lines pushed before this call, and returns early while the writer is paused.
  auto target = pushed_;
  if (done_ < target) {
    flush_wanted_ = true;
    wake_.notify_all();
  }
  written_.wait(lock, [&] { return done_ >= target || paused_; });
}

std::uint64_t DailyFile::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::uint64_t DailyFile::dropped_over_cap() const {
  std::lock_guard lock(mutex_);
  return dropped_over_cap_;
}

std::size_t DailyFile::add_line(const Item& item, std::string& buffer) {
  // With max 1000, day_bytes_ 700, an empty buffer and a 60-byte line, size is 761. That exceeds
  // 750, so a DEBUG line trips the lower bound, while an INFO line fits.
  const std::uint64_t size = day_bytes_ + buffer.size() + item.line.size() + 1;
  const std::uint64_t chatty_bound = options_.max_day_bytes / 4 * 3;
  if (capped_ || (chatty(item.level) && chatty_capped_)) {
    ++unnoted_drops_;
    return 0;
  }
  if (size > options_.max_day_bytes || (chatty(item.level) && size > chatty_bound)) {
    const bool all = size > options_.max_day_bytes;
    (all ? capped_ : chatty_capped_) = true;
    ++unnoted_drops_;
    last_drop_note_ = item.time;
    buffer += note_line(Level::Warn, item.time,
                        all ? fmt::format("The log file of this day reached {} bytes; further lines of this day "
                                          "are dropped",
                                          options_.max_day_bytes)
                            : fmt::format("The log file of this day reached {} bytes; further DEBUG and TRACE "
                                          "lines of this day are dropped",
                                          chatty_bound));
    return 0;
  }
  buffer += item.line;
  buffer += '\n';
  return 1;
}

void DailyFile::note_drops(Clock::time_point time, std::string& buffer, bool always) {
  // always is true at a day change and at shutdown, so no count of drops is left untold.
  if (unnoted_drops_ == 0 || (!always && time - last_drop_note_ < kDropNoteInterval)) return;
  buffer += note_line(Level::Warn, time,
                      fmt::format("{} lines of this day were dropped since {} at the log file's size bound",
                                  unnoted_drops_, rfc3339_micros_z(last_drop_note_)));
  unnoted_drops_ = 0;
  last_drop_note_ = time;
}

void DailyFile::write_buffer(std::string& buffer, std::size_t lines, Clock::time_point first,
                             Clock::time_point last) {
  if (buffer.empty() && unnoted_lost_ == 0) return;
  if (unnoted_lost_ > 0 || cut_line_) {
    // cut_line_ means an earlier failed write left a partial line that could not be truncated, so
    // a newline starts a fresh line.
    std::string head = cut_line_ ? "\n" : "";
    if (unnoted_lost_ > 0) {
      head += note_line(Level::Warn, first,
                        fmt::format("{} log lines from {} to {} were lost: the log file could not be written ({})",
                                    unnoted_lost_, rfc3339_micros_z(lost_from_), rfc3339_micros_z(lost_to_),
                                    lost_cause_));
    }
    buffer.insert(0, head);
  }
  std::size_t written = 0;
  const int error = write_all(options_.write, fd_, buffer, written);
  if (error == 0) {
    // day_bytes_ follows the file's size and is the point a failed write is truncated back to.
    day_bytes_ += buffer.size();
    unnoted_lost_ = 0;
    cut_line_ = false;
    return;
  }
  // Cut off what reached the file: a half line would be glued to the next one written.
  if (written > 0 || cut_line_) {
    if (::ftruncate(fd_, static_cast<off_t>(day_bytes_)) == 0) {
      cut_line_ = false;
    } else if (written > 0) {
      cut_line_ = true;
    }
  }
  // Buffers holding only notes are not counted as lost lines.
  if (lines == 0) return;
  // The lost range starts at the first failed batch and grows until a write succeeds.
  if (unnoted_lost_ == 0) lost_from_ = first;
  lost_to_ = last;
  unnoted_lost_ += lines;
  lost_cause_ = std::strerror(error);
  std::lock_guard lock(mutex_);
  lost_ += lines;
}

std::string DailyFile::note_line(Level level, Clock::time_point time, std::string message) const {
  // The note is formatted like any record, under the log's own target and with this file's
  // location.
  Record note{level, "zembrit::log", std::move(message), {}, {}, __FILE__, __LINE__, {}, current_thread_number()};
  return format_line(note, time) + "\n";
}

std::uint64_t DailyFile::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

std::filesystem::path DailyFile::current_path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

void DailyFile::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void DailyFile::resume() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }
  wake_.notify_all();
}

// The sink is registered only after the file opens; on failure the error is returned and nothing
// is added.
Result<std::shared_ptr<DailyFile>> start_daily_log(const std::filesystem::path& logs_dir) {
  auto file = DailyFile::open(logs_dir);
  if (!file) return file;
  set_filter(Filter::from_environment());
  add_sink(*file);
  return file;
}

}  // namespace zembrit::log
