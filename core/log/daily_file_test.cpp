#include "log/daily_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "log/filter.h"
#include "tests/support/temp_dir.h"

namespace zembrit::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

Record record(std::string message) {
  return Record{Level::Info, "zembrit::test", std::move(message), {}, {}, "f.cpp", 1, {}, 1};
}

TEST(DailyFile, NameCarriesTheUtcDate) {
  EXPECT_EQ(daily_file_name("zembrit.log", sys_days{2025y / 3 / 7} + 23h + 59min),
            "zembrit.log.2025-03-07");
}

TEST(DailyFile, RollsOverAtMidnightUtcAndAppends) {
  TempDir dir;
  testing::write_file(dir / "zembrit.log.2025-03-07", "earlier line\n");
  auto clock = std::make_shared<ManualClock>(sys_days{2025y / 3 / 7} + 23h + 59min + 59s + 500ms);
  auto file = DailyFile::open(dir.path(), {.clock = clock});
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ((*file)->current_path(), dir / "zembrit.log.2025-03-07");

  (*file)->write(record("before midnight"));
  clock->advance(600ms);
  (*file)->write(record("after midnight"));
  (*file)->write(record("still the 8th"));
  (*file)->flush();

  auto first = split_lines(read_file(dir / "zembrit.log.2025-03-07"));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "earlier line");
  EXPECT_EQ(first[1],
            "2025-03-07T23:59:59.500000Z  INFO ThreadId(01) zembrit::test: f.cpp:1: before midnight");
  auto second = split_lines(read_file(dir / "zembrit.log.2025-03-08"));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_TRUE(second[0].starts_with("2025-03-08T00:00:00.100000Z "));
  EXPECT_TRUE(second[0].ends_with(": after midnight"));
  EXPECT_EQ((*file)->current_path(), dir / "zembrit.log.2025-03-08");
}

TEST(DailyFile, FullQueueDropsNewLinesWithoutWaiting) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  auto file = DailyFile::open(dir.path(), {.queue_capacity = 4, .clock = clock});
  ASSERT_TRUE(file);
  (*file)->pause();
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += (*file)->push(clock->now(), fmt::format("line {}", i));
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ((*file)->dropped(), 6u);
  (*file)->resume();
  (*file)->flush();
  EXPECT_EQ(read_file((*file)->current_path()), "line 0\nline 1\nline 2\nline 3\n");
  // Room again once the writer caught up.
  EXPECT_TRUE((*file)->push(clock->now(), "line 10"));
  (*file)->flush();
  EXPECT_EQ(split_lines(read_file((*file)->current_path())).size(), 5u);
}

// The writer takes lines in batches: a flush or the end of the file does not wait for the next
// batch, and no line is lost or reordered between batches.
TEST(DailyFile, LinesQueuedBetweenBatchesAreWritten) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  auto file = DailyFile::open(dir.path(), {.clock = clock});
  ASSERT_TRUE(file);
  const auto path = (*file)->current_path();
  (*file)->push(clock->now(), "first");
  (*file)->flush();
  EXPECT_EQ(read_file(path), "first\n");
  (*file)->push(clock->now(), "second");  // while the writer gathers after "first"
  (*file)->flush();
  EXPECT_EQ(read_file(path), "first\nsecond\n");

  constexpr int kLines = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) (*file)->push(clock->now(), fmt::format("{} {}", t, i));
    });
  for (auto& w : writers) w.join();
  file->reset();  // the last lines are written by the end of the file, without a flush
  auto lines = split_lines(read_file(path));
  ASSERT_EQ(lines.size(), 2u + 2 * kLines);
  int next[2] = {0, 0};
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const int t = lines[i][0] - '0';
    ASSERT_TRUE(t == 0 || t == 1) << lines[i];
    EXPECT_EQ(lines[i], fmt::format("{} {}", t, next[t]++));
  }
}

TEST(DailyFile, DefaultQueueHoldsTheProgramsCapacity) {
  EXPECT_EQ(DailyFileOptions{}.queue_capacity, 128'000u);
  EXPECT_EQ(DailyFileOptions{}.prefix, "zembrit.log");
}

TEST(DailyFile, MissingFolderIsAnError) {
  TempDir dir;
  auto file = DailyFile::open(dir / "missing");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().message.starts_with("Failed to open log file ")) << file.error().message;
}

TEST(DailyFile, StartDailyLogInstallsFileAndFilter) {
  TempDir dir;
  auto file = start_daily_log(dir.path());
  ASSERT_TRUE(file) << file.error().message;
  const int line = __LINE__ + 1;
  info("zembrit::test", "to the file");
  trace("zembrit::test", "filtered out");
  error("avahi", "silenced");
  remove_sink(*file);
  clear_filter();
  (*file)->flush();
  auto lines = split_lines(read_file((*file)->current_path()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("zembrit::test: core/log/daily_file_test.cpp:" +
                                 std::to_string(line) + ": to the file"))
      << lines[0];
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The log names documents, printers and accounts: only the user may read it, whatever the umask
// and whatever an earlier version left behind.
TEST(DailyFile, FolderAndFilesArePrivate) {
  TempDir dir;
  const auto logs = dir / "logs";
  std::filesystem::create_directories(logs);
  ::chmod(logs.c_str(), 0755);
  testing::write_file(logs / "zembrit.log.2025-03-07", "earlier line\n");
  ::chmod((logs / "zembrit.log.2025-03-07").c_str(), 0644);
  const mode_t old_mask = ::umask(0);
  auto clock = std::make_shared<ManualClock>(sys_days{2025y / 3 / 7} + 23h + 59min + 59s);
  auto file = DailyFile::open(logs, {.clock = clock});
  ASSERT_TRUE(file) << file.error().message;
  clock->advance(2s);
  (*file)->write(record("on the 8th"));
  (*file)->flush();
  ::umask(old_mask);
  EXPECT_EQ(mode_of(logs), 0700u);
  EXPECT_EQ(mode_of(logs / "zembrit.log.2025-03-07"), 0600u);
  EXPECT_EQ(mode_of(logs / "zembrit.log.2025-03-08"), 0600u);
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The files of the last 14 days stay; older ones go when the file is opened and at each change
// of day. Files that are not daily files of this prefix are never touched.
TEST(DailyFile, KeepsTheLastFourteenDays) {
  TempDir dir;
  for (const char* name :
       {"zembrit.log.2025-02-01", "zembrit.log.2025-03-06", "zembrit.log.2025-03-07",
        "zembrit.log.2025-03-08", "zembrit.log.2025-03-19", "zembrit.log.2025-04-01",
        "zembrit.log.2025-02-30", "zembrit.log.2025-03-01.bak", "zembrit.log.old",
        "relauncher.log.2025-01-01", "zembrit.log.2025-1-01", "notes.txt"})
    testing::write_file(dir / name, "x\n");
  std::filesystem::create_directory(dir / "zembrit.log.2025-01-02");
  auto clock = std::make_shared<ManualClock>(sys_days{2025y / 3 / 20} + 23h + 59min + 59s);
  auto file = DailyFile::open(dir.path(), {.clock = clock});
  ASSERT_TRUE(file) << file.error().message;
  const std::vector<std::string> after_open = {
      "notes.txt", "relauncher.log.2025-01-01", "zembrit.log.2025-01-02",
      "zembrit.log.2025-02-30", "zembrit.log.2025-03-01.bak", "zembrit.log.2025-03-07",
      "zembrit.log.2025-03-08", "zembrit.log.2025-03-19", "zembrit.log.2025-03-20",
      "zembrit.log.2025-04-01", "zembrit.log.2025-1-01", "zembrit.log.old"};
  EXPECT_EQ(names_in(dir.path()), after_open);

  // The first line of the 21st begins its file and takes the 7th away.
  clock->advance(2s);
  (*file)->write(record("on the 21st"));
  (*file)->flush();
  auto after_midnight = after_open;
  std::erase(after_midnight, "zembrit.log.2025-03-07");
  after_midnight.insert(std::find(after_midnight.begin(), after_midnight.end(), "zembrit.log.2025-04-01"),
                        "zembrit.log.2025-03-21");
  EXPECT_EQ(names_in(dir.path()), after_midnight);
}

// A day's file stops growing at the cap: the line that would pass it becomes one WARN, later
// lines of that day are dropped, and the next day's file starts afresh. A file already at the
// cap when opened (a restart later that day) takes no more lines.
TEST(DailyFile, CapsTheFileOfADay) {
  TempDir dir;
  testing::write_file(dir / "zembrit.log.2025-03-07", "earlier line\n");  // 13 bytes
  auto clock = std::make_shared<ManualClock>(sys_days{2025y / 3 / 7} + 23h);
  auto file = DailyFile::open(dir.path(), {.max_day_bytes = 40, .clock = clock});
  ASSERT_TRUE(file) << file.error().message;
  for (int i = 0; i < 5; ++i) (*file)->push(clock->now(), fmt::format("line {}", i));  // 7 bytes each
  (*file)->flush();
  auto day = split_lines(read_file(dir / "zembrit.log.2025-03-07"));
  ASSERT_EQ(day.size(), 5u);
  EXPECT_EQ(day[3], "line 2");
  EXPECT_NE(day[4].find(" WARN "), std::string::npos) << day[4];
  EXPECT_TRUE(day[4].ends_with("The log file of this day reached 40 bytes; further lines of this "
                               "day are dropped"))
      << day[4];
  EXPECT_EQ((*file)->dropped_over_cap(), 2u);

  clock->advance(2h);
  (*file)->push(clock->now(), "next day");
  (*file)->flush();
  EXPECT_EQ(read_file(dir / "zembrit.log.2025-03-08"), "next day\n");
  // The day's file ends with how many of its lines were dropped.
  day = split_lines(read_file(dir / "zembrit.log.2025-03-07"));
  ASSERT_EQ(day.size(), 6u);
  EXPECT_NE(day[5].find("2 lines of this day were dropped since 2025-03-07T23:00:00.000000Z at the log file's size bound"),
            std::string::npos)
      << day[5];

  file->reset();
  testing::write_file(dir / "zembrit.log.2025-03-08", std::string(40, 'x') + "\n");
  auto again = DailyFile::open(dir.path(), {.max_day_bytes = 40, .clock = clock});
  ASSERT_TRUE(again);
  (*again)->push(clock->now(), "dropped");
  (*again)->flush();
  EXPECT_EQ(read_file(dir / "zembrit.log.2025-03-08"), std::string(40, 'x') + "\n");
  EXPECT_EQ((*again)->dropped_over_cap(), 1u);
}

// Past three quarters of the bound only DEBUG and TRACE lines are dropped, so the lines that
// tell what happened still reach the file; the count of dropped lines is noted once an hour and
// when the file is closed.
TEST(DailyFile, AFloodOfDebugLinesLeavesRoomForTheOthers) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>(sys_days{2025y / 3 / 7} + 10h);
  auto file = DailyFile::open(dir.path(), {.max_day_bytes = 2000, .clock = clock});
  ASSERT_TRUE(file) << file.error().message;
  for (int i = 0; i < 120; ++i) (*file)->push(clock->now(), fmt::format("debug line {:03}", i), Level::Debug);  // 15 bytes
  (*file)->push(clock->now(), "a job printed", Level::Info);
  (*file)->push(clock->now(), "an error", Level::Error);
  (*file)->flush();
  clock->advance(1h);
  (*file)->push(clock->now(), "one more debug line", Level::Debug);
  (*file)->flush();
  clock->advance(1s);
  (*file)->push(clock->now(), "and another", Level::Debug);
  (*file)->flush();
  file->reset();

  auto lines = split_lines(read_file(dir / "zembrit.log.2025-03-07"));
  // 100 lines fit in 1500 bytes, then the WARN, the two other lines, the hourly note and the
  // note at the close.
  ASSERT_EQ(lines.size(), 105u) << read_file(dir / "zembrit.log.2025-03-07");
  EXPECT_EQ(lines[99], "debug line 099");
  EXPECT_TRUE(lines[100].ends_with("The log file of this day reached 1500 bytes; further DEBUG and TRACE lines of this day are dropped"))
      << lines[100];
  EXPECT_EQ(lines[101], "a job printed");
  EXPECT_EQ(lines[102], "an error");
  EXPECT_TRUE(lines[103].ends_with("21 lines of this day were dropped since 2025-03-07T10:00:00.000000Z at the log file's size bound"))
      << lines[103];
  EXPECT_TRUE(lines[104].ends_with("1 lines of this day were dropped since 2025-03-07T11:00:00.000000Z at the log file's size bound"))
      << lines[104];
}

// The file system as the writer sees it: a number of bytes it still takes (-1: no limit), then
// every write fails with "No space left on device".
std::atomic<long> room{-1};
ssize_t write_until_full(int fd, const void* data, std::size_t size) {
  const long left = room.load();
  if (left == 0) {
    errno = ENOSPC;
    return -1;
  }
  if (left > 0 && static_cast<long>(size) > left) size = static_cast<std::size_t>(left);
  const ssize_t n = ::write(fd, data, size);
  if (n > 0 && left > 0) room -= n;
  return n;
}

// Lines whose write failed are counted, and the first write that succeeds again begins with a
// WARN that says how many were lost, between which times, and why; the part of a line that the
// failed write left is cut off again, not glued to the next line.
TEST(DailyFile, LinesLostToAFullDiskAreNotedOnceItTakesLinesAgain) {
  TempDir dir;
  room = -1;
  auto clock = std::make_shared<ManualClock>(sys_days{2025y / 3 / 7} + 10h);
  auto file = DailyFile::open(dir.path(), {.clock = clock, .write = write_until_full});
  ASSERT_TRUE(file) << file.error().message;
  (*file)->push(clock->now(), "before");
  (*file)->flush();

  room = 5;  // half of the next line fits
  (*file)->push(clock->now(), "lost one");
  (*file)->flush();
  clock->advance(2s);
  (*file)->push(clock->now(), "lost two");
  (*file)->push(clock->now(), "lost three");
  (*file)->flush();
  EXPECT_EQ((*file)->lost(), 3u);
  EXPECT_EQ(read_file(dir / "zembrit.log.2025-03-07"), "before\n");

  room = -1;  // space again
  clock->advance(3s);
  (*file)->push(clock->now(), "after");
  (*file)->flush();
  auto lines = split_lines(read_file(dir / "zembrit.log.2025-03-07"));
  ASSERT_EQ(lines.size(), 3u) << read_file(dir / "zembrit.log.2025-03-07");
  EXPECT_EQ(lines[0], "before");
  EXPECT_NE(lines[1].find(" WARN "), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("3 log lines from 2025-03-07T10:00:00.000000Z to 2025-03-07T10:00:02.000000Z were "
                                 "lost: the log file could not be written (No space left on device)"))
      << lines[1];
  EXPECT_EQ(lines[2], "after");
  EXPECT_EQ((*file)->lost(), 3u);
}

TEST(DailyFile, DefaultCapIs256MiB) { EXPECT_EQ(DailyFileOptions{}.max_day_bytes, 256ull << 20); }

}  // namespace
}  // namespace zembrit::log
