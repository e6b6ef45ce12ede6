/*
 * Checks the filter, the line layout, daily file switching and privacy, the choice and permissions
 * of the log folder, and whole verbose runs through RelauncherFixture. The fixture tests read what
 * was logged through log_folder() and log_messages().
 */
#include "logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "folders.h"
#include "log_filter.h"
#include "test_support.h"
#include "tests/support/temp_dir.h"

namespace zembrit::relauncher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::read_file;

// With an empty list "zembrit" is the longest match, so Debug and Info pass and Trace does not.
// "error" has an empty target and loses to "zembrit". "zembrit=off" is replaced by the later
// "zembrit=debug". "zembrit_relauncher=..." is longer and decides.
TEST(LogFilter, DirectivesDecideByLongestMatchingTarget) {
  struct Case {
    std::string variable;
    LogLevel level;
    bool enabled;
  };
  // Each list is followed by the program's own "zembrit=debug".
  const std::vector<Case> cases = {
      {"", LogLevel::Info, true},
      {"", LogLevel::Debug, true},
      {"", LogLevel::Trace, false},
      {"error", LogLevel::Info, true},                 // a bare level is less specific
      {"other=trace,another", LogLevel::Info, true},   // other targets change nothing
      {"zembrit=off", LogLevel::Error, true},          // the later directive wins
      {"zembrit_relauncher=warn", LogLevel::Info, false},
      {"zembrit_relauncher=warn", LogLevel::Warn, true},
      {"zembrit_relauncher=off", LogLevel::Error, false},
      {"zembrit_relauncher", LogLevel::Trace, true},
      {"zembrit_relauncher=loud,[span]=x,=info,bad target", LogLevel::Info, true},  // unparsable: skipped
      {" , ,zembrit_relauncher = TRACE", LogLevel::Trace, true},
  };
  // A fresh filter per case, so one case's directives never reach the next.
  for (const Case& c : cases) {
    LogFilter filter;
    filter.add_list(c.variable);
    filter.add({"zembrit", LevelFilter::Debug});
    EXPECT_EQ(filter.enabled(c.level, kLogTarget), c.enabled) << "'" << c.variable << "' " << level_name(c.level);
  }
  LogFilter only_default;
  only_default.add({"zembrit", LevelFilter::Debug});
  // "other" does not begin with "zembrit", so nothing matches and even Error is refused.
  EXPECT_FALSE(only_default.enabled(LogLevel::Error, "other"));
}

TEST(LogLine, HoldsTheFieldsInOrderWithoutTargetOrColour) {
  const auto when = std::chrono::sys_days{std::chrono::year{2024} / 3 / 9} + 7h + 5min + 3s + 42us;
  // 42 µs shows as ".000042", and the padded INFO gives two spaces before it.
  EXPECT_EQ(format_log_line(when, LogLevel::Info, "main", 1, "relauncher/cleanup.cpp", 44, "清理完成"),
            "2024-03-09T07:05:03.000042Z  INFO main ThreadId(01) relauncher/cleanup.cpp:44: 清理完成\n");
  const std::string this_file = (zembrit::testing::source_dir() / "relauncher" / "logger_test.cpp").string();
  // The absolute path of this test is cut back to its path below the source folder.
  EXPECT_EQ(source_path_for_log(this_file), "relauncher/logger_test.cpp");
}

TEST(DailyLogFile, AppendsAndStartsANewFileAfterUtcMidnight) {
  testkit::TempDir dir("relauncher-log");
  // 23:59:59 on the year's last day; two seconds later is 00:00:01 next year, so "three" starts a
  // new file.
  const auto day1 = std::chrono::sys_days{std::chrono::year{2024} / 12 / 31} + 23h + 59min + 59s;
  const auto day2 = day1 + 2s;
  {
    DailyLogFile file(dir.path(), "relauncher.log");
    ASSERT_TRUE(file.open(day1).has_value());
    file.write("one\n", day1);
  }
  // A second object opening the same day appends after "one" rather than truncating.
  DailyLogFile file(dir.path(), "relauncher.log");
  ASSERT_TRUE(file.open(day1).has_value());
  file.write("two\n", day1);
  file.write("three\n", day2);
  EXPECT_EQ(read_file(dir.path() / "relauncher.log.2024-12-31"), "one\ntwo\n");
  EXPECT_EQ(read_file(dir.path() / "relauncher.log.2025-01-01"), "three\n");
}

TEST(LogFolder, FollowsTheRoamingDataFolder) {
  struct Case {
    std::optional<std::string> config_home;
    std::string expected;
  };
  // A relative XDG_CONFIG_HOME falls back to $HOME/.config, just as an unset one does.
  const Case cases[] = {
      {"/config/home", "/config/home/Zembrit/logs"},
      {"relative", "/home/someone/.config/Zembrit/logs"},  // not absolute: ignored
      {std::nullopt, "/home/someone/.config/Zembrit/logs"},
  };
  // The local data folder is not where the log goes.
  testkit::ScopedEnv data("XDG_DATA_HOME", "/data/home");
  testkit::ScopedEnv home("HOME", "/home/someone");
  for (const Case& c : cases) {
    testkit::ScopedEnv config("XDG_CONFIG_HOME", c.config_home);
    EXPECT_EQ(relauncher_log_folder(), c.expected) << c.config_home.value_or("(unset)");
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  // lstat examines a link itself, not what it leads to.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DailyLogFile, FilesArePrivateAndNoLinkIsFollowed) {
  testkit::TempDir dir("relauncher-log");
  const auto day = std::chrono::sys_days{std::chrono::year{2024} / 12 / 31} + 1h;
  {
    DailyLogFile file(dir.path(), "relauncher.log");
    ASSERT_TRUE(file.open(day).has_value());
    file.write("one\n", day);
  }
  // The open mode plus fchmod give 0600 whatever the umask.
  EXPECT_EQ(mode_of(dir.path() / "relauncher.log.2024-12-31"), 0600u);

  // A file left open to others by an earlier version is made private.
  testkit::write_file(dir.path() / "relauncher.log.2025-01-01", "old\n");
  ::chmod((dir.path() / "relauncher.log.2025-01-01").c_str(), 0644);
  {
    DailyLogFile file(dir.path(), "relauncher.log");
    // open accepts the existing file, and its fchmod narrows 0644 to 0600.
    ASSERT_TRUE(file.open(day + 24h).has_value());
  }
  EXPECT_EQ(mode_of(dir.path() / "relauncher.log.2025-01-01"), 0600u);

  // A link planted where the day's file goes is refused, and what it points to stays untouched.
  testkit::write_file(dir.path() / "elsewhere", "theirs\n");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "relauncher.log.2025-01-02");
  DailyLogFile file(dir.path(), "relauncher.log");
  auto opened = file.open(day + 48h);
  ASSERT_FALSE(opened.has_value());
  // O_NOFOLLOW makes open fail on the link with ELOOP, error 40 on Linux.
  EXPECT_THAT(opened.error(), HasSubstr("os error 40"));
  // day_ is still empty, so write retries open, fails again and, with no descriptor, drops the
  // line.
  file.write("written?\n", day + 48h);
  EXPECT_EQ(read_file(dir.path() / "elsewhere"), "theirs\n");
}

TEST(LogFolder, IsPrivateAndTheFallbackIsTheUsersOwn) {
  testkit::TempDir dir("relauncher-log");
  // Under the user's folders: made 0700, and an older one open to others is made private.
  const fs::path home_logs = dir.path() / "config" / "Zembrit" / "logs";
  // Not the fallback path, so the folder is made with create_directories and then set to 0700.
  ASSERT_TRUE(prepare_log_folder(home_logs, dir.path()).has_value());
  EXPECT_EQ(mode_of(home_logs), 0700u);
  ::chmod(home_logs.c_str(), 0755);
  // The second call must narrow the hand-set 0755 back to 0700.
  ASSERT_TRUE(prepare_log_folder(home_logs, dir.path()).has_value());
  EXPECT_EQ(mode_of(home_logs), 0700u);

  const fs::path temp = dir.path() / "tmp";
  fs::create_directories(temp);
  const fs::path fallback = fallback_log_folder(temp);
  EXPECT_EQ(fallback, temp / ("zembrit-" + std::to_string(::geteuid())) / "logs");
  // Without a temp argument the shared folder is /tmp.
  EXPECT_EQ(fallback_log_folder(), fs::path("/tmp/zembrit-" + std::to_string(::geteuid())) / "logs");
  const fs::path own = fallback.parent_path();

  struct Case {
    const char* name;
    std::function<void()> plant;  // what another user left at <temp>/zembrit-<uid>
    std::string error;            // empty: taken
  };
  const fs::path theirs = dir.path() / "theirs";
  const std::vector<Case> cases = {
      {"nothing there", [] {}, ""},
      {"a link to another user's folder",
       [&] {
         fs::create_directories(theirs);
         fs::create_symlink(theirs, own);
       },
       "is not a folder (a link or another file): refused"},
      {"a file", [&] { testkit::write_file(own, "x"); }, "is not a folder (a link or another file): refused"},
      {"a folder open to others",
       [&] {
         fs::create_directories(own);
         ::chmod(own.c_str(), 0755);
       },
       "has mode 0755, not 0700: refused"},
      {"a folder of another user",
       [&] {
         fs::create_directories(own);
         ::chmod(own.c_str(), 0700);
         // The folder is handed to another uid so the owner check must refuse it.
         ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
       },
       "belongs to another user: refused"},
      {"a private folder of this user",
       [&] {
         fs::create_directories(own);
         ::chmod(own.c_str(), 0700);
       },
       ""},
  };
  // The link and the file fail the lstat folder check on <temp>/zembrit-<uid>, 0755 fails because
  // that parent is checked with exact_mode, and another uid fails the owner check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Cleared before each case so what one plants never reaches the next.
    fs::remove_all(own, ec);
    fs::remove_all(theirs, ec);
    // chown to another user needs root, so that case is skipped otherwise.
    if (c.name == std::string("a folder of another user") && ::geteuid() != 0) continue;  // chown needs root
    c.plant();
    auto prepared = prepare_log_folder(fallback, temp);
    if (c.error.empty()) {
      ASSERT_TRUE(prepared.has_value()) << prepared.error();
      EXPECT_EQ(mode_of(own), 0700u);
      EXPECT_EQ(mode_of(fallback), 0700u);
    } else {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_THAT(prepared.error(), HasSubstr(c.error));
      // A refused parent stops before the logs folder is made, so nothing appears through the
      // planted link.
      EXPECT_FALSE(fs::exists(theirs / "logs"));
    }
  }
}

class VerboseRun : public testkit::RelauncherFixture {};

TEST_F(VerboseRun, TwoRunsAppendToTodaysFile) {
  // Two runs on the same UTC day must share one file.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(run({"cleanup", "--temp-dir", "missing", "-v"}).status, 0);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(log_folder())) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files.front().filename().string(),
              ::testing::MatchesRegex("relauncher\\.log\\.[0-9]{4}-[0-9]{2}-[0-9]{2}"));

  const std::string text = read_file(files.front());
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_THAT(text, Not(HasSubstr("zembrit_relauncher")));  // the target is not written
  EXPECT_THAT(text, ::testing::ContainsRegex(" INFO main ThreadId\\(01\\) relauncher/cleanup\\.cpp:[0-9]+: "));
  const std::string opening = "Logger initialized, log directory: " + log_folder().string();
  // Each run writes its opening line and then two cleanup messages.
  EXPECT_THAT(log_messages(), ElementsAre(opening, StartsWith("清理临时文件"), StartsWith("清理完成"), opening,
                                          StartsWith("清理临时文件"), StartsWith("清理完成")));
}

TEST_F(VerboseRun, FilterVariableCannotHideRelauncherEventsByAccident) {
  // NO_COLOR and a colour-loving terminal change nothing either.
  const EnvChanges env{{kLogFilterVariable, "other=trace,nonsense=[,warn"}, {"NO_COLOR", std::nullopt},
                       {"TERM", "xterm-256color"}};
  ASSERT_EQ(run({"cleanup", "--temp-dir", "missing", "-v"}, env).status, 0);
  // "nonsense=[" is skipped, "warn" has an empty target and "other=trace" does not match, so
  // "zembrit=debug" decides and all three INFO messages pass.
  EXPECT_EQ(log_messages().size(), 3u);
}

TEST_F(VerboseRun, UnusableLogFolderOnlyWarns) {
  testkit::write_file(root() / "a-file", "x");
  // A regular file as the config folder makes create_directories fail with ENOTDIR; the command
  // still runs with only a warning.
  const EnvChanges env{{"XDG_CONFIG_HOME", (root() / "a-file").string()}};
  testkit::RunResult cleanup = run({"cleanup", "--temp-dir", "missing", "-v"}, env);
  EXPECT_EQ(cleanup.status, 0);
  EXPECT_EQ(cleanup.err, "警告: 初始化日志失败: Not a directory (os error 20)\n");

  testkit::RunResult dmg = run({"install-dmg", "-d", "x", "-v"}, env);
  // install-dmg then fails for its own reason after the same warning.
  EXPECT_EQ(dmg.status, 1);
  EXPECT_EQ(dmg.err, "警告: 初始化日志失败: Not a directory (os error 20)\n错误: DMG 安装仅在 macOS 上支持\n");
}

TEST(Logger, SecondSetUpWarnsIntoTheInstalledSink) {
  testkit::TempDir dir("relauncher-log");
  testkit::ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
  testkit::ScopedEnv filter(kLogFilterVariable, std::nullopt);
  // The second set-up's warning and opening line land in the first sink. vlog(false) writes
  // nothing, and after uninstall_logger nothing more is written, so the file ends with the second
  // opening line.
  ASSERT_TRUE(init_relauncher_logger().has_value());
  vlog(false, "never written");
  vlog(true, "written");
  ASSERT_TRUE(init_relauncher_logger().has_value());
  detail::uninstall_logger();
  vlog(true, "no sink any more");

  std::string text;
  for (const auto& entry : fs::directory_iterator(dir.path() / "Zembrit" / "logs")) text += read_file(entry.path());
  EXPECT_THAT(text, ::testing::ContainsRegex(
                        "INFO .*: Logger initialized, log directory: .*\n"
                        ".* INFO .*: written\n"
                        ".*  WARN .*: Failed to initialize logger: .*\n"
                        ".* INFO .*: Logger initialized, log directory: .*\n$"));
}

}  // namespace
}  // namespace zembrit::relauncher
