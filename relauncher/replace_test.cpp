#include "replace.h"

#include <cstdlib>
#include <map>
#include <cctype>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "safety.h"
#include "test_support.h"

namespace zembrit::relauncher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::read_file;
using testkit::write_file;

fs::path real_rsync() {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    fs::path candidate = fs::path(list.substr(start, end - start)) / "rsync";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "/usr/bin/rsync";
}

// Every file below `folder` with its content, paths relative to it.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
  }
  return files;
}

class Replace : public testkit::RelauncherFixture {
 protected:
  fs::path fake_bin() const { return root() / "fake-bin"; }
  fs::path rsync_calls() const { return root() / "rsync-calls"; }

  // A stand-in "rsync" that records its arguments (one per line, then "--end--") and runs the
  // real tool, unless FAKE_RSYNC_FAIL says to fail the backups ("backup") or the copies ("copy").
  void install_recording_rsync() {
    testkit::make_executable_script(
        fake_bin() / "rsync",
        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + rsync_calls().string() + "'; done\n"
        "echo --end-- >> '" + rsync_calls().string() + "'\n"
        "for last in \"$@\"; do :; done\n"
        "case \"$last\" in *_backup_*) kind=backup ;; *) kind=copy ;; esac\n"
        "if [ \"$FAKE_RSYNC_FAIL\" = \"$kind\" ]; then echo 'boom' >&2; exit 23; fi\n"
        "exec '" + real_rsync().string() + "' \"$@\"\n");
  }
  EnvChanges with_fake_rsync(std::optional<std::string> fail = std::nullopt) const {
    return {{"PATH", fake_bin().string() + ":" + std::getenv("PATH")}, {"FAKE_RSYNC_FAIL", fail}};
  }

  std::vector<std::vector<std::string>> recorded_rsync_calls() const {
    std::vector<std::vector<std::string>> calls(1);
    std::istringstream in(read_file(rsync_calls()));
    for (std::string line; std::getline(in, line);) {
      if (line == "--end--") {
        calls.emplace_back();
      } else {
        calls.back().push_back(line);
      }
    }
    calls.pop_back();
    return calls;
  }

  // The backup folders beside `target`: "<name>_backup_YYYYmmdd_HHMMSS".
  std::vector<fs::path> backups_of(const fs::path& target) const {
    const std::string prefix = target.filename().string() + "_backup_";
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(prefix) || name.size() != prefix.size() + 15) continue;
      const std::string stamp = name.substr(prefix.size());
      bool digits = stamp[8] == '_';
      for (size_t i = 0; i < stamp.size(); ++i) digits = digits && (i == 8 || std::isdigit(static_cast<unsigned char>(stamp[i])));
      if (digits) found.push_back(entry.path());
    }
    return found;
  }

  static std::string expected_description(const std::string& original, const std::string& backup) {
    const std::string timestamp = backup.substr(backup.size() - 15);
    return "{\n  \"original_path\": \"" + original + "\",\n  \"backup_path\": \"" + backup +
           "\",\n  \"timestamp\": \"" + timestamp + "\",\n  \"version\": \"unknown\"\n}";
  }
};

TEST_F(Replace, FolderIsBackedUpRemovedAndMirrored) {
  install_recording_rsync();
  const fs::path target = root() / "install" / "app";
  const fs::path source = root() / "update" / "app";
  write_file(target / "old.txt", "old only");
  write_file(target / "shared.txt", "old");
  write_file(target / "sub" / "deep.txt", "deep");
  write_file(source / "shared.txt", "new");
  write_file(source / "added" / "file.txt", "added");

  testkit::RunResult result =
      run({"replace", "-s", source.string(), "-t", target.string(), "-v"}, with_fake_rsync());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");

  EXPECT_EQ(tree(target), tree(source));
  std::vector<fs::path> backups = backups_of(target);
  ASSERT_EQ(backups.size(), 1u);
  const std::string backup = backups.front().string();
  EXPECT_EQ(tree(backups.front()),
            (std::map<std::string, std::string>{{"old.txt", "old only"},
                                                {"shared.txt", "old"},
                                                {"sub/deep.txt", "deep"},
                                                {"backup_info.json", expected_description(target, backup)}}));

  // Both copies: the four fixed options, "--", then absolute paths.
  const std::vector<std::string> options{"-a", "--delete", "--force", "--ignore-errors", "--"};
  auto with = [&](std::string from, std::string to) {
    std::vector<std::string> args = options;
    args.push_back(std::move(from));
    args.push_back(std::move(to));
    return args;
  };
  EXPECT_THAT(recorded_rsync_calls(),
              ElementsAre(with(target.string() + "/", backup), with(source.string() + "/", target.string())));

  EXPECT_THAT(log_messages(),
              ElementsAre(StartsWith("Logger initialized, log directory: "),
                          "开始替换应用程序: " + source.string() + " -> " + target.string(),
                          "等待 5 秒让主应用程序完全退出...", "创建应用程序备份...", "已创建备份: " + backup,
                          "复制新应用程序到目标位置: " + target.string(), "删除旧版本: " + target.string(),
                          "复制新版本: " + source.string() + " -> " + target.string(), "应用程序替换完成",
                          "重启应用程序: " + target.string(),
                          // A folder cannot be started: only a warning, the replace succeeds.
                          "警告: 重启应用程序失败: Permission denied (os error 13)"));
}

TEST_F(Replace, FileIsBackedUpOverwrittenAndRestarted) {
  const fs::path marker = root() / "marker";
  testkit::make_executable_script(root() / "bin" / "tool", "echo old > '" + marker.string() + "'\n");
  testkit::make_executable_script(root() / "tool.new", "echo \"new $#\" > '" + marker.string() + "'\n");
  const std::string new_content = read_file(root() / "tool.new");
  const std::string old_content = read_file(root() / "bin" / "tool");

  // Relative paths, resolved against the working folder.
  testkit::RunResult result = run({"replace", "--source", "tool.new", "--target", "bin/tool", "--verbose"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(root() / "bin" / "tool"), new_content);
  EXPECT_NE(fs::status(root() / "bin" / "tool").permissions() & fs::perms::owner_exec, fs::perms::none);
  ASSERT_TRUE(testkit::wait_for_file(marker));
  EXPECT_EQ(read_file(marker), "new 0\n");  // the new program ran, without arguments

  std::vector<fs::path> backups = backups_of(root() / "bin" / "tool");
  ASSERT_EQ(backups.size(), 1u);
  const std::string backup = "bin/" + backups.front().filename().string();  // as the target was given
  EXPECT_EQ(tree(backups.front()),
            (std::map<std::string, std::string>{
                {"tool", old_content}, {"backup_info.json", expected_description("bin/tool", backup)}}));

  EXPECT_THAT(log_messages(),
              ElementsAre(StartsWith("Logger initialized"), "开始替换应用程序: tool.new -> bin/tool",
                          "等待 5 秒让主应用程序完全退出...", "创建应用程序备份...", "已创建备份: " + backup,
                          "复制新应用程序到目标位置: bin/tool", "应用程序替换完成", "重启应用程序: bin/tool",
                          "应用程序已重启", "应用程序已重启"));
}

TEST_F(Replace, LinkedFileIsBackedUpByItsContent) {
  write_file(root() / "real" / "tool-1.0", "old");
  fs::create_directories(root() / "bin");
  fs::create_symlink(root() / "real" / "tool-1.0", root() / "bin" / "tool");
  write_file(root() / "tool.new", "new");

  testkit::RunResult result = run({"replace", "-s", "tool.new", "-t", "bin/tool"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::is_symlink(root() / "bin" / "tool"));
  EXPECT_EQ(read_file(root() / "real" / "tool-1.0"), "new");
  std::vector<fs::path> backups = backups_of(root() / "bin" / "tool");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_FALSE(fs::is_symlink(backups.front() / "tool-1.0"));
  EXPECT_EQ(read_file(backups.front() / "tool-1.0"), "old");
}

TEST_F(Replace, MissingTargetIsCreatedWithoutBackup) {
  const fs::path source = root() / "new";
  const fs::path target = root() / "a" / "b" / "app";
  write_file(source / "x.txt", "x");
  testkit::RunResult result = run({"replace", "-s", source.string(), "-t", target.string(), "-v"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(tree(target), tree(source));
  EXPECT_TRUE(backups_of(target).empty());
  EXPECT_THAT(log_messages(),
              ElementsAre(StartsWith("Logger initialized"), StartsWith("开始替换应用程序: "),
                          "等待 5 秒让主应用程序完全退出...", "复制新应用程序到目标位置: " + target.string(),
                          "复制新版本: " + source.string() + " -> " + target.string(), "应用程序替换完成",
                          "重启应用程序: " + target.string(), StartsWith("警告: 重启应用程序失败: ")));
}

TEST_F(Replace, MissingSourceStopsBeforeTheWait) {
  write_file(root() / "app" / "keep", "k");
  testkit::RunResult result = run({"replace", "-s", "nothing-here", "-t", "app", "-v"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "错误: 源文件不存在: nothing-here\n");
  EXPECT_THAT(log_messages(), ElementsAre(StartsWith("Logger initialized"), "开始替换应用程序: nothing-here -> app"));
  EXPECT_EQ(read_file(root() / "app" / "keep"), "k");
}

TEST_F(Replace, PathsThatLookLikeOptionsOrRemotesStayPaths) {
  install_recording_rsync();
  // "-n" would be a dry run and "host:app" a remote host if rsync saw them as written.
  write_file(root() / "-n" / "f.txt", "new");
  write_file(root() / "host:app" / "f.txt", "old");
  testkit::RunResult result = run({"replace", "-s", "-n", "-t", "host:app"}, with_fake_rsync());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(root() / "host:app" / "f.txt"), "new");
  auto calls = recorded_rsync_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].back(), (root() / "host:app").string());
  EXPECT_EQ(calls[1][calls[1].size() - 2], (root() / "-n").string() + "/");
  ASSERT_EQ(backups_of(root() / "host:app").size(), 1u);
  EXPECT_EQ(read_file(backups_of(root() / "host:app").front() / "f.txt"), "old");
}

TEST_F(Replace, WithoutRsyncTheOldFolderStays) {
  const EnvChanges no_rsync{{"PATH", (root() / "empty-bin").string()}};
  fs::create_directories(root() / "empty-bin");
  write_file(root() / "new" / "f", "new");
  write_file(root() / "app" / "f", "old");

  testkit::RunResult folder = run({"replace", "-s", "new", "-t", "app", "-v"}, no_rsync);
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, "错误: 创建备份失败，未删除旧版本: program not found\n");
  EXPECT_EQ(read_file(root() / "app" / "f"), "old");
  EXPECT_THAT(log_messages(), ::testing::Contains("警告: 创建备份失败: program not found"));

  testkit::RunResult missing_target = run({"replace", "-s", "new", "-t", "fresh"}, no_rsync);
  EXPECT_EQ(missing_target.status, 1);
  EXPECT_EQ(missing_target.err, "错误: program not found\n");

  // A single file is copied without the tool and replaced even though its backup failed.
  write_file(root() / "one.new", "new file");
  write_file(root() / "one", "old file");
  testkit::RunResult file = run({"replace", "-s", "one.new", "-t", "one"}, no_rsync);
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(read_file(root() / "one"), "new file");
}

TEST_F(Replace, FailingCopyToolStopsWithItsErrorText) {
  install_recording_rsync();
  write_file(root() / "new" / "f", "new");
  write_file(root() / "app" / "f", "old");

  // The backup fails: the old folder is kept.
  testkit::RunResult backup_failed = run({"replace", "-s", "new", "-t", "app", "-v"}, with_fake_rsync("backup"));
  EXPECT_EQ(backup_failed.status, 1);
  EXPECT_EQ(backup_failed.err, "错误: 创建备份失败，未删除旧版本: 创建备份失败: boom\n");
  EXPECT_THAT(log_messages(), ::testing::Contains("警告: 创建备份失败: 创建备份失败: boom"));
  EXPECT_EQ(read_file(root() / "app" / "f"), "old");

  // The copy fails after the backup: the backup holds the old application.
  testkit::RunResult copy_failed = run({"replace", "-s", "new", "-t", "app"}, with_fake_rsync("copy"));
  EXPECT_EQ(copy_failed.status, 1);
  EXPECT_EQ(copy_failed.err, "错误: 复制应用程序失败: boom\n");
  std::vector<fs::path> backups = backups_of(root() / "app");
  ASSERT_FALSE(backups.empty());
  bool old_kept = false;
  for (const fs::path& b : backups) old_kept = old_kept || read_file(b / "f") == "old";
  EXPECT_TRUE(old_kept);
}

TEST_F(Replace, UnwritableDescriptionOnlyWarns) {
  // A folder named like the description file: writing it fails after the copy was made, so
  // the old folder has its copy and the replace goes on.
  write_file(root() / "app" / "backup_info.json" / "inner", "old");
  write_file(root() / "new" / "f", "new");
  testkit::RunResult result = run({"replace", "-s", "new", "-t", "app", "-v"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(tree(root() / "app"), tree(root() / "new"));
  std::vector<fs::path> backups = backups_of(root() / "app");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(backups.front() / "backup_info.json" / "inner"), "old");
  EXPECT_THAT(log_messages(), ::testing::IsSupersetOf({"警告: 创建备份失败: Is a directory (os error 21)",
                                                       "删除旧版本: app", "应用程序替换完成"}));
}

TEST_F(Replace, FolderOverAFileStopsAfterTheBackup) {
  write_file(root() / "new" / "f", "new");
  write_file(root() / "app", "single file");
  testkit::RunResult result = run({"replace", "-s", "new", "-t", "app", "-v"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "错误: Not a directory (os error 20)\n");
  EXPECT_EQ(read_file(root() / "app"), "single file");
  ASSERT_EQ(backups_of(root() / "app").size(), 1u);
  EXPECT_EQ(read_file(backups_of(root() / "app").front() / "app"), "single file");
  EXPECT_EQ(log_messages().back(), "删除旧版本: app");
}

TEST(ReplaceSafety, ProtectedTargetsAndOverlappingPathsAreRefused) {
  testkit::TempDir dir("relauncher-safety");
  const fs::path home = dir.path() / "home" / "user";
  fs::create_directories(home);
  testkit::ScopedEnv home_env("HOME", home.string());
  fs::create_directory_symlink("/", dir.path() / "root-link");

  for (const std::string& target : std::vector<std::string>{"/", "//", "/usr", "/usr/", "/etc", "/home", "/tmp", "/usr/bin",
                                   "/var/lib", home.string(), home.string() + "/", (dir.path() / "home").string(),
                                   (dir.path() / "root-link").string(), "/usr/../etc"}) {
    auto allowed = check_target_allowed(target);
    ASSERT_FALSE(allowed.has_value()) << target;
    EXPECT_EQ(allowed.error(), "拒绝替换受保护的目录: " + target);
  }
  for (const std::string& target : std::vector<std::string>{(home / "apps" / "zembrit").string(), "/opt/zembrit", "/usr/local/zembrit"}) {
    EXPECT_TRUE(check_target_allowed(target).has_value()) << target;
  }

  const fs::path app = dir.path() / "app";
  EXPECT_FALSE(check_paths_apart(app.string(), app.string()).has_value());
  EXPECT_FALSE(check_paths_apart((app / "update").string(), app.string()).has_value());
  EXPECT_FALSE(check_paths_apart(app.string(), (app / "inner").string()).has_value());
  EXPECT_EQ(check_paths_apart((app / "update").string(), app.string()).error(),
            "源路径与目标路径相互包含: " + (app / "update").string() + " -> " + app.string());
  EXPECT_TRUE(check_paths_apart((dir.path() / "app-new").string(), app.string()).has_value());
}

TEST_F(Replace, ProgramRefusesTheRootFolder) {
  install_recording_rsync();
  write_file(root() / "new" / "f", "new");
  // Should the guard ever break, the failing backup still keeps "/" from being removed.
  testkit::RunResult result = run({"replace", "-s", "new", "-t", "/"}, with_fake_rsync("backup"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "错误: 拒绝替换受保护的目录: /\n");
  EXPECT_FALSE(fs::exists(rsync_calls()));
}

}  // namespace
}  // namespace zembrit::relauncher
