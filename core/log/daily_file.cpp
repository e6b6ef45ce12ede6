#include "log/daily_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "log/filter.h"
#include "log/line_format.h"

namespace zembrit::log {

struct DailyFile::Private {};

namespace {

std::int64_t utc_day(Clock::time_point t) {
  return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

bool write_all(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string daily_file_name(std::string_view prefix, Clock::time_point t) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

namespace {

// The date of "<prefix>.YYYY-MM-DD" as days since the epoch; nullopt for any other name.
std::optional<std::int64_t> daily_file_day(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 11 || !name.starts_with(prefix) || name[prefix.size()] != '.')
    return std::nullopt;
  const std::string_view date = name.substr(prefix.size() + 1);
  int parts[3] = {0, 0, 0};
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t digits = part == 0 ? 4 : 2;
    if (part > 0 && date[at++] != '-') return std::nullopt;
    for (std::size_t i = 0; i < digits; ++i, ++at) {
      if (date[at] < '0' || date[at] > '9') return std::nullopt;
      parts[part] = parts[part] * 10 + (date[at] - '0');
    }
  }
  const std::chrono::year_month_day ymd{std::chrono::year(parts[0]),
                                        std::chrono::month(static_cast<unsigned>(parts[1])),
                                        std::chrono::day(static_cast<unsigned>(parts[2]))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

}  // namespace

void remove_old_daily_files(const std::filesystem::path& folder, std::string_view prefix,
                            Clock::time_point now) {
  const std::int64_t first_kept = utc_day(now) - (kKeptDays - 1);
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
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
  if (!options_.clock) options_.clock = Clock::system();
  if (options_.queue_capacity == 0) options_.queue_capacity = 1;
}

Result<std::shared_ptr<DailyFile>> DailyFile::open(const std::filesystem::path& folder,
                                                   DailyFileOptions options) {
  auto file = std::make_shared<DailyFile>(folder, std::move(options), Private{});
  // The folder may have been made by an earlier version, or by create_directories (umask).
  (void)::chmod(folder.c_str(), 0700);
  ZEMBRIT_TRY(file->open_for(file->options_.clock->now()));
  try {
    file->writer_ = std::thread([f = file.get()] { f->run(); });
  } catch (const std::system_error& e) {
    return failf("Failed to start the log writer thread: {}", e.what());
  }
  return file;
}

DailyFile::~DailyFile() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    paused_ = false;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
}

Result<> DailyFile::open_for(Clock::time_point t) {
  auto path = folder_ / daily_file_name(options_.prefix, t);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return failf("Failed to open log file {}: {}", path.string(), std::strerror(errno));
  (void)::fchmod(fd, 0600);  // a file left by an earlier version may be readable by others
  struct stat st{};
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  day_ = utc_day(t);
  day_bytes_ = size;
  capped_ = size >= options_.max_day_bytes;
  remove_old_daily_files(folder_, options_.prefix, t);
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
  return {};
}

void DailyFile::write(const Record& record) {
  auto now = options_.clock->now();
  push(now, format_line(record, now));
}

bool DailyFile::push(Clock::time_point time, std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= options_.queue_capacity) {
      ++dropped_;
      return false;
    }
    queue_.push_back(Item{time, std::move(line)});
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
      if (gather)
        wake_.wait_for(lock, kGatherTime, [&] { return stop_ || flush_wanted_ || queue_.size() >= half; });
      writer_waiting_ = true;
      wake_.wait(lock, [&] { return stop_ || (!paused_ && !queue_.empty()); });
      writer_waiting_ = false;
      if (queue_.empty() && stop_) return;
      flush_wanted_ = false;
      batch.swap(queue_);
    }
    gather = true;
    for (std::size_t i = 0; i < batch.size();) {
      // A line of another day goes to that day's file; if it cannot be opened, keep the old one.
      if (utc_day(batch[i].time) != day_) (void)open_for(batch[i].time);
      buffer.clear();
      std::size_t j = i;
      std::uint64_t over_cap = 0;
      const auto add = [&](const Item& item) {
        if (capped_) {
          ++over_cap;
          return;
        }
        if (day_bytes_ + buffer.size() + item.line.size() + 1 > options_.max_day_bytes) {
          capped_ = true;
          ++over_cap;
          buffer += cap_line(item.time);
          buffer += '\n';
          return;
        }
        buffer += item.line;
        buffer += '\n';
      };
      for (; j < batch.size() && utc_day(batch[j].time) == day_; ++j) add(batch[j]);
      if (j == i) {  // new day's file could not be opened: write this line where we are
        add(batch[i]);
        j = i + 1;
      }
      if (!buffer.empty() && write_all(fd_, buffer)) day_bytes_ += buffer.size();
      if (over_cap > 0) {
        std::lock_guard lock(mutex_);
        dropped_over_cap_ += over_cap;
      }
      i = j;
    }
    {
      std::lock_guard lock(mutex_);
      done_ += batch.size();
    }
    batch.clear();
    written_.notify_all();
  }
}

void DailyFile::flush() {
  std::unique_lock lock(mutex_);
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

std::string DailyFile::cap_line(Clock::time_point time) const {
  Record warn{Level::Warn, "zembrit::log",
              fmt::format("The log file of this day reached {} bytes; further lines of this day "
                          "are dropped",
                          options_.max_day_bytes),
              {}, {}, __FILE__, __LINE__, {}, current_thread_number()};
  return format_line(warn, time);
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

Result<std::shared_ptr<DailyFile>> start_daily_log(const std::filesystem::path& logs_dir) {
  auto file = DailyFile::open(logs_dir);
  if (!file) return file;
  set_filter(Filter::from_environment());
  add_sink(*file);
  return file;
}

}  // namespace zembrit::log
