/*
 * Runs the replace subcommand end to end through the fixture's run, then checks the installed
 * tree, the backup folder with its description file, leftover staging folders, the log lines and a
 * marker file that the restarted program writes. A script named rsync, put first on PATH, records
 * the arguments of each call and can be told to fail backups or copies. Other cases run without
 * the capabilities to read files, or on a small private tmpfs, to force read and space errors. The
 * last cases call check_target_allowed and check_paths_apart directly.
 */
#include "replace.h"

#include <csignal>
#include <cstdlib>
#include <functional>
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

// Returns the first executable "rsync" among the PATH entries in order, so the recording script
// can exec the real tool by absolute path; an unset PATH searches /usr/bin:/bin, and when nothing
// is found the result is /usr/bin/rsync.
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
    // Only regular files become keys, so folders count only through the files they hold.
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
    // The destination, which is the last argument, decides the kind: one containing "_backup_" is
    // a backup and any other is a copy. A failing kind prints "boom" to standard error and exits
    // non-zero before the real tool runs.
    testkit::make_executable_script(
        fake_bin() / "rsync",
        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + rsync_calls().string() + "'; done\n"
        "echo --end-- >> '" + rsync_calls().string() + "'\n"
        "for last in \"$@\"; do :; done\n"
        "case \"$last\" in *_backup_*) kind=backup ;; *) kind=copy ;; esac\n"
        "if [ \"$FAKE_RSYNC_FAIL\" = \"$kind\" ]; then echo 'boom' >&2; exit 23; fi\n"
        "exec '" + real_rsync().string() + "' \"$@\"\n");
  }
  // Prepends fake-bin to the test's own PATH; a nullopt fail removes FAKE_RSYNC_FAIL from the
  // child's environment, so a value set outside the test cannot reach the script.
  EnvChanges with_fake_rsync(std::optional<std::string> fail = std::nullopt) const {
    return {{"PATH", fake_bin().string() + ":" + std::getenv("PATH")}, {"FAKE_RSYNC_FAIL", fail}};
  }

  std::vector<std::vector<std::string>> recorded_rsync_calls() const {
    // Starts with one empty call and opens another at each "--end--", so the trailing empty one is
    // popped and two recorded calls leave two entries.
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
      // The suffix must be exactly 15 characters: eight digits, then '_' at index 8, then six
      // digits.
      if (!name.starts_with(prefix) || name.size() != prefix.size() + 15) continue;
      const std::string stamp = name.substr(prefix.size());
      bool digits = stamp[8] == '_';
      for (size_t i = 0; i < stamp.size(); ++i) digits = digits && (i == 8 || std::isdigit(static_cast<unsigned char>(stamp[i])));
      if (digits) found.push_back(entry.path());
    }
    return found;
  }

  // An application folder's program: a script that writes `text` into the file "started" in the
  // test's folder when it runs.
  void write_program(const fs::path& file, const std::string& text) const {
    testkit::make_executable_script(file, "echo '" + text + "' > '" + started().string() + "'\n");
  }
  fs::path started() const { return root() / "started"; }

  // Hidden folders of an unfinished or finished swap beside `target`.
  static std::vector<std::string> staging_leftovers(const fs::path& target) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
      const std::string name = entry.path().filename().string();
      // Matches names such as those starting ".app.zembrit-new-" beside a target named "app".
      if (name.starts_with("." + target.filename().string() + ".")) found.push_back(name);
    }
    return found;
  }

  static std::string expected_description(const std::string& original, const std::string& backup) {
    // The timestamp is the last 15 characters of the backup's name, and the JSON must match byte
    // for byte, including the two-space indents and the absence of a final newline.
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
  write_program(source / "app", "new app");

  // Even with -v nothing reaches the standard streams on success; the messages go only to the log.
  testkit::RunResult result =
      run({"replace", "-s", source.string(), "-t", target.string(), "-v"}, with_fake_rsync());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");

  // The target holds only the new files, so old.txt and sub/deep.txt are gone.
  EXPECT_EQ(tree(target), tree(source));
  EXPECT_THAT(staging_leftovers(target), ::testing::IsEmpty());
  // A folder application is started through its program file.
  ASSERT_TRUE(testkit::wait_for_file(started()));
  EXPECT_EQ(read_file(started()), "new app\n");
  std::vector<fs::path> backups = backups_of(target);
  ASSERT_EQ(backups.size(), 1u);
  const std::string backup = backups.front().string();
  EXPECT_EQ(tree(backups.front()),
            (std::map<std::string, std::string>{{"old.txt", "old only"},
                                                {"shared.txt", "old"},
                                                {"sub/deep.txt", "deep"},
                                                {"backup_info.json", expected_description(target, backup)}}));

  // Both copies: the four fixed options, "--", then absolute paths; the new copy goes into a
  // hidden folder beside the target, which is then swapped in.
  const std::vector<std::string> options{"-a", "--delete", "--force", "--ignore-errors", "--"};
  auto calls = recorded_rsync_calls();
  // There are exactly two rsync runs: the backup into the timestamped folder, then the copy of the
  // source into staging.
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> backup_call = options;
  backup_call.push_back(target.string() + "/");
  backup_call.push_back(backup);
  EXPECT_EQ(calls[0], backup_call);
  ASSERT_EQ(calls[1].size(), options.size() + 2);
  EXPECT_EQ(std::vector<std::string>(calls[1].begin(), calls[1].begin() + 5), options);
  EXPECT_EQ(calls[1][5], source.string() + "/");
  EXPECT_THAT(calls[1][6], StartsWith((target.parent_path() / ".app.zembrit-new-").string()));

  // The log must match message for message and in this order, with "Logger initialized" first.
  EXPECT_THAT(log_messages(),
              ElementsAre(StartsWith("Logger initialized, log directory: "),
                          "开始替换应用程序: " + source.string() + " -> " + target.string(),
                          "等待 5 秒让主应用程序完全退出...", "创建应用程序备份...", "已创建备份: " + backup,
                          "复制新应用程序到目标位置: " + target.string(),
                          "复制新版本: " + source.string() + " -> " + target.string(), "删除旧版本: " + target.string(),
                          "应用程序替换完成", "重启应用程序: " + target.string(), "应用程序已重启", "应用程序已重启"));
}

TEST_F(Replace, FileIsBackedUpOverwrittenAndRestarted) {
  const fs::path marker = root() / "marker";
  // If the old tool were started, it would write "old" to the marker instead.
  testkit::make_executable_script(root() / "bin" / "tool", "echo old > '" + marker.string() + "'\n");
  testkit::make_executable_script(root() / "tool.new", "echo \"new $#\" > '" + marker.string() + "'\n");
  const std::string new_content = read_file(root() / "tool.new");
  const std::string old_content = read_file(root() / "bin" / "tool");

  // Relative paths, resolved against the working folder.
  testkit::RunResult result = run({"replace", "--source", "tool.new", "--target", "bin/tool", "--verbose"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // A file target is overwritten in place and keeps its execute bit.
  EXPECT_EQ(read_file(root() / "bin" / "tool"), new_content);
  EXPECT_NE(fs::status(root() / "bin" / "tool").permissions() & fs::perms::owner_exec, fs::perms::none);
  ASSERT_TRUE(testkit::wait_for_file(marker));
  EXPECT_EQ(read_file(marker), "new 0\n");  // the new program ran, without arguments

  // The backup of a file is a folder holding the file under its own name, beside backup_info.json.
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
  // bin/tool is a link to real/tool-1.0; the replace writes through it, so the link stays and the
  // file it names gets the new content.
  fs::create_symlink(root() / "real" / "tool-1.0", root() / "bin" / "tool");
  testkit::make_executable_script(root() / "tool.new", "# new\n");

  testkit::RunResult result = run({"replace", "-s", "tool.new", "-t", "bin/tool"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::is_symlink(root() / "bin" / "tool"));
  // make_executable_script puts "#!/bin/sh" before the body, as this expected content shows.
  EXPECT_EQ(read_file(root() / "real" / "tool-1.0"), "#!/bin/sh\n# new\n");
  std::vector<fs::path> backups = backups_of(root() / "bin" / "tool");
  ASSERT_EQ(backups.size(), 1u);
  // The backup holds a plain copy named after the link's destination, not a link.
  EXPECT_FALSE(fs::is_symlink(backups.front() / "tool-1.0"));
  EXPECT_EQ(read_file(backups.front() / "tool-1.0"), "old");
}

TEST_F(Replace, MissingTargetIsCreatedWithoutBackup) {
  const fs::path source = root() / "new";
  // The parent folders a/b do not exist yet; the replace creates them.
  const fs::path target = root() / "a" / "b" / "app";
  write_file(source / "x.txt", "x");
  write_program(source / "zembrit", "started");
  testkit::RunResult result = run({"replace", "-s", source.string(), "-t", target.string(), "-v"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(tree(target), tree(source));
  EXPECT_TRUE(backups_of(target).empty());
  // The test relies on the restart starting the script "zembrit" inside the new folder.
  EXPECT_TRUE(testkit::wait_for_file(started()));
  // The log has no backup lines, because a missing target is not backed up.
  EXPECT_THAT(log_messages(),
              ElementsAre(StartsWith("Logger initialized"), StartsWith("开始替换应用程序: "),
                          "等待 5 秒让主应用程序完全退出...", "复制新应用程序到目标位置: " + target.string(),
                          "复制新版本: " + source.string() + " -> " + target.string(), "应用程序替换完成",
                          "重启应用程序: " + target.string(), "应用程序已重启", "应用程序已重启"));
}

TEST_F(Replace, MissingSourceStopsBeforeTheWait) {
  write_file(root() / "app" / "keep", "k");
  testkit::RunResult result = run({"replace", "-s", "nothing-here", "-t", "app", "-v"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "错误: 源文件不存在: nothing-here\n");
  // The log stops after its first message, so the failure came before the 5-second wait.
  EXPECT_THAT(log_messages(), ElementsAre(StartsWith("Logger initialized"), "开始替换应用程序: nothing-here -> app"));
  EXPECT_EQ(read_file(root() / "app" / "keep"), "k");
}

TEST_F(Replace, PathsThatLookLikeOptionsOrRemotesStayPaths) {
  install_recording_rsync();
  // "-n" would be a dry run and "host:app" a remote host if rsync saw them as written.
  write_file(root() / "-n" / "f.txt", "new");
  write_program(root() / "-n" / "run", "started");
  write_file(root() / "host:app" / "f.txt", "old");
  testkit::RunResult result = run({"replace", "-s", "-n", "-t", "host:app"}, with_fake_rsync());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(root() / "host:app" / "f.txt"), "new");
  auto calls = recorded_rsync_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The copy goes into a hidden staging folder named after "host:app", and the source arrives
  // absolute with a trailing '/', so rsync reads neither as an option nor as a remote host.
  EXPECT_THAT(calls[1].back(), StartsWith((root() / ".host:app.zembrit-new-").string()));
  EXPECT_EQ(calls[1][calls[1].size() - 2], (root() / "-n").string() + "/");
  ASSERT_EQ(backups_of(root() / "host:app").size(), 1u);
  EXPECT_EQ(read_file(backups_of(root() / "host:app").front() / "f.txt"), "old");
}

TEST_F(Replace, WithoutRsyncTheOldFolderStays) {
  // A PATH holding only an empty folder, so no rsync can be found.
  const EnvChanges no_rsync{{"PATH", (root() / "empty-bin").string()}};
  fs::create_directories(root() / "empty-bin");
  write_file(root() / "new" / "f", "new");
  write_file(root() / "app" / "f", "old");

  // The folder target exists and its backup fails, so install_folder refuses to touch it.
  testkit::RunResult folder = run({"replace", "-s", "new", "-t", "app", "-v"}, no_rsync);
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, "错误: 创建备份失败，未删除旧版本: program not found\n");
  EXPECT_EQ(read_file(root() / "app" / "f"), "old");
  EXPECT_THAT(log_messages(), ::testing::Contains("警告: 创建备份失败: program not found"));

  // With no target there is no backup; the copy itself fails, and no note about the old version is
  // added because there was no old version.
  testkit::RunResult missing_target = run({"replace", "-s", "new", "-t", "fresh"}, no_rsync);
  EXPECT_EQ(missing_target.status, 1);
  EXPECT_EQ(missing_target.err, "错误: program not found\n");

  // A single file is copied without the tool and replaced even though its backup failed.
  testkit::make_executable_script(root() / "one.new", "# new file\n");
  write_file(root() / "one", "old file");
  testkit::RunResult file = run({"replace", "-s", "one.new", "-t", "one"}, no_rsync);
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(read_file(root() / "one"), "#!/bin/sh\n# new file\n");
}

TEST_F(Replace, FailingCopyToolStopsWithItsErrorText) {
  install_recording_rsync();
  write_file(root() / "new" / "f", "new");
  write_file(root() / "app" / "f", "old");

  // The backup fails: the old folder is kept.
  testkit::RunResult backup_failed = run({"replace", "-s", "new", "-t", "app", "-v"}, with_fake_rsync("backup"));
  EXPECT_EQ(backup_failed.status, 1);
  // The text nests the failure: create_backup's own error appears inside install_folder's refusal.
  EXPECT_EQ(backup_failed.err, "错误: 创建备份失败，未删除旧版本: 创建备份失败: boom\n");
  EXPECT_THAT(log_messages(), ::testing::Contains("警告: 创建备份失败: 创建备份失败: boom"));
  EXPECT_EQ(read_file(root() / "app" / "f"), "old");

  // The copy fails after the backup: the backup holds the old application.
  testkit::RunResult copy_failed = run({"replace", "-s", "new", "-t", "app"}, with_fake_rsync("copy"));
  EXPECT_EQ(copy_failed.status, 1);
  // The copy failure carries rsync's error text and ends with the note that the target is still
  // the whole old version.
  EXPECT_EQ(copy_failed.err, "错误: 复制应用程序失败: boom；目标仍为完整的旧版本\n");
  EXPECT_EQ(tree(root() / "app"), (std::map<std::string, std::string>{{"f", "old"}}));
  EXPECT_THAT(staging_leftovers(root() / "app"), ::testing::IsEmpty());
  std::vector<fs::path> backups = backups_of(root() / "app");
  ASSERT_FALSE(backups.empty());
  // The test does not fix how many backups the two runs left; any one that holds the old "f" is
  // enough.
  bool old_kept = false;
  for (const fs::path& b : backups) old_kept = old_kept || read_file(b / "f") == "old";
  EXPECT_TRUE(old_kept);
}

TEST_F(Replace, UnwritableDescriptionOnlyWarns) {
  // A folder named like the description file: writing it fails after the copy was made, so
  // the old folder has its copy and the replace goes on.
  write_file(root() / "app" / "backup_info.json" / "inner", "old");
  write_file(root() / "new" / "f", "new");
  write_program(root() / "new" / "app", "started");
  testkit::RunResult result = run({"replace", "-s", "new", "-t", "app", "-v"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(tree(root() / "app"), tree(root() / "new"));
  std::vector<fs::path> backups = backups_of(root() / "app");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_file(backups.front() / "backup_info.json" / "inner"), "old");
  // The warning's text comes from os_error_text: the system's message followed by its code.
  EXPECT_THAT(log_messages(), ::testing::IsSupersetOf({"警告: 创建备份失败: Is a directory (os error 21)",
                                                       "删除旧版本: app", "应用程序替换完成"}));
}

TEST_F(Replace, FolderOverAFileStopsAfterTheBackup) {
  write_file(root() / "new" / "f", "new");
  write_file(root() / "app", "single file");
  testkit::RunResult result = run({"replace", "-s", "new", "-t", "app", "-v"});
  EXPECT_EQ(result.status, 1);
  // The backup was made first, then install_folder stopped with ENOTDIR and the note that the old
  // version is kept.
  EXPECT_EQ(result.err, "错误: Not a directory (os error 20)；目标仍为完整的旧版本\n");
  EXPECT_EQ(read_file(root() / "app"), "single file");
  ASSERT_EQ(backups_of(root() / "app").size(), 1u);
  EXPECT_EQ(read_file(backups_of(root() / "app").front() / "app"), "single file");
  // The last log line is the copy announcement, so no copy into staging began.
  EXPECT_EQ(log_messages().back(), "复制新应用程序到目标位置: app");
}

// An application folder: "VERSION" and `parts` files of `part_size` bytes, each ending in the
// version, and the program "app".
std::map<std::string, std::string> make_app(const fs::path& folder, const std::string& version, int parts,
                                            size_t part_size) {
  write_file(folder / "VERSION", version);
  for (int i = 0; i < parts; ++i) {
    // Part i is filled with the letter 'a' + i % 26, so part 27 holds 'b's; the version at the end
    // makes old and new parts differ.
    std::string content(part_size, static_cast<char>('a' + i % 26));
    write_file(folder / ("part" + std::to_string(i)), content + version);
  }
  // The program writes its version into "started" in the folder's parent, so for install/app that
  // is install/started.
  testkit::make_executable_script(folder / "app", "echo " + version + " > \"$(dirname \"$0\")/../started\"\n");
  return tree(folder);
}

TEST_F(Replace, FailedFolderCopyLeavesTheWholeOldApplication) {
  const fs::path target = root() / "install" / "app";
  const fs::path source = root() / "update" / "app";
  // Versions "v1" and "v2" end every part, so a single new part reaching the target would show in
  // the comparison.
  const auto old_app = make_app(target, "v1", 300, 100);
  const auto new_app = make_app(source, "v2", 600, 100);

  // A file of the new copy that cannot be read: root reads everything, so the run is stripped of
  // the capabilities that let it.
  write_file(root() / "probe", "x");
  // A probe file with no permissions: if setpriv's cat fails to read it, dropping those
  // capabilities also denies reading part7.
  fs::permissions(root() / "probe", fs::perms::none);
  fs::permissions(source / "part7", fs::perms::none);
  const std::vector<std::string> no_overrides{"setpriv", "--bounding-set=-dac_override,-dac_read_search"};
  auto probe = run_program("setpriv", {"--bounding-set=-dac_override,-dac_read_search", "cat", (root() / "probe").string()});
  if (probe && probe->exit_code != 0) {
    testkit::RunResult unreadable = run_through(no_overrides, {"replace", "-s", source.string(), "-t", target.string()});
    EXPECT_EQ(unreadable.status, 1);
    // The name of the unreadable file reaches the error, which ends with the note that the old
    // version is whole.
    EXPECT_THAT(unreadable.err, HasSubstr("part7"));
    EXPECT_THAT(unreadable.err, ::testing::EndsWith("；目标仍为完整的旧版本\n"));
    EXPECT_EQ(tree(target), old_app);
    EXPECT_THAT(staging_leftovers(target), ::testing::IsEmpty());
  } else {
    ADD_FAILURE() << "setpriv cannot drop the capability to read any file";
  }
  // Restores read access so the later runs can copy part7.
  fs::permissions(source / "part7", fs::perms::owner_read | fs::perms::owner_write);

  // The relauncher killed while its new copy is half made.
  install_recording_rsync();
  // Backups go to the real tool straight away. The copy runs slowed in the background while the
  // script spins until the staging folder has an entry; it then sends SIGKILL to its parent, the
  // relauncher, and stops the copy.
  testkit::make_executable_script(
      fake_bin() / "rsync",
      "for last in \"$@\"; do :; done\n"
      "case \"$last\" in *_backup_*) exec '" + real_rsync().string() + "' \"$@\" ;; esac\n"
      "'" + real_rsync().string() + "' --bwlimit=100 \"$@\" &\n"
      "while [ -z \"$(ls -A \"$last\" 2>/dev/null)\" ]; do :; done\n"
      "kill -KILL $PPID; kill $!; wait\n");
  testkit::RunResult killed = run({"replace", "-s", source.string(), "-t", target.string()}, with_fake_rsync());
  EXPECT_EQ(killed.signal, SIGKILL) << killed.err;
  // Killed mid-copy, the relauncher leaves the target untouched, because the half copy only ever
  // existed in staging.
  EXPECT_EQ(tree(target), old_app);

  // The next replace clears what the stopped one left and completes.
  fs::remove(fake_bin() / "rsync");
  // Without with_fake_rsync, the real rsync is found on PATH.
  testkit::RunResult again = run({"replace", "-s", source.string(), "-t", target.string()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(tree(target), new_app);
  EXPECT_THAT(staging_leftovers(target), ::testing::IsEmpty());
  ASSERT_TRUE(testkit::wait_for_file(root() / "install" / "started"));
  EXPECT_EQ(read_file(root() / "install" / "started"), "v2\n");
}

TEST_F(Replace, FullDiskLeavesNoHalfCopies) {
  // A 4 MiB file system of its own, in a mount namespace of its own.
  const fs::path disk = root() / "disk";
  fs::create_directories(disk);
  // Checks whether this host allows a private mount namespace with a tmpfs; if it does not, the
  // test is skipped.
  auto can_mount = run_program("unshare", {"-m", "sh", "-c", "mount -t tmpfs -o size=4m tmpfs '" + disk.string() + "'"});
  if (!can_mount || can_mount->exit_code != 0) {
    GTEST_SKIP() << "no mount namespace with a tmpfs here: " << (can_mount ? can_mount->err : can_mount.error());
  }
  // The run sees the seed's files on the small disk; what the disk holds afterwards is copied
  // out into the snapshot, since the disk goes with the namespace.
  const std::vector<std::string> on_small_disk{
      "unshare", "-m", "sh", "-c",
      "mount -t tmpfs -o size=4m tmpfs \"$DISK\" && cp -a \"$SEED/.\" \"$DISK/\" || exit 99\n"
      "\"$@\"; rc=$?; cp -a \"$DISK/.\" \"$SNAP/\"; exit $rc\n",
      "sh"};

  struct Case {
    std::string name;
    std::function<void(const fs::path& seed, const fs::path& update)> make;
    std::string source;          // in the update folder
    std::string target;          // on the small disk
    std::string error_start;     // the start of the error line
  };
  // Against 4 MiB (4 194 304 bytes): six new parts of 1 000 000 bytes cannot fit; six old parts of
  // 400 000 bytes fit once but not together with their 2 400 000-byte backup; a 6 000 000-byte
  // file cannot fit at all.
  const std::vector<Case> cases = {
      {"new folder does not fit",
       [](const fs::path& seed, const fs::path& update) {
         make_app(seed / "app", "v1", 6, 50'000);
         make_app(update / "app", "v2", 6, 1'000'000);
       },
       "app", "app", "错误: 复制应用程序失败: "},
      {"backup does not fit",
       [](const fs::path& seed, const fs::path& update) {
         make_app(seed / "app", "v1", 6, 400'000);
         make_app(update / "app", "v2", 2, 10);
       },
       "app", "app", "错误: 创建备份失败，未删除旧版本: 创建备份失败: "},
      {"new file does not fit",
       [](const fs::path& seed, const fs::path& update) {
         write_file(seed / "tool", "old");
         write_file(update / "tool", std::string(6'000'000, 'n'));
       },
       "tool", "tool", "错误: No space left on device (os error 28)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = root() / "cases" / c.name;
    const fs::path seed = base / "seed", update = base / "update", snap = base / "snap";
    fs::create_directories(seed);
    fs::create_directories(snap);
    c.make(seed, update);
    // A file target is compared as a one-entry map keyed "".
    const auto old_target = fs::is_directory(seed / c.target)
                                ? tree(seed / c.target)
                                : std::map<std::string, std::string>{{"", read_file(seed / c.target)}};

    testkit::RunResult result = run_through(
        on_small_disk, {"replace", "-s", (update / c.source).string(), "-t", (disk / c.target).string()},
        {{"DISK", disk.string()}, {"SEED", seed.string()}, {"SNAP", snap.string()}});
    // 99 means the mount or the seed copy failed, not the replace.
    ASSERT_NE(result.status, 99) << result.err;
    EXPECT_EQ(result.status, 1);
    // The first words of the error name the failing step, and the system's "No space left on
    // device" text appears after them.
    EXPECT_THAT(result.err, StartsWith(c.error_start));
    EXPECT_THAT(result.err, HasSubstr("No space left on device"));
    const auto after = fs::is_directory(snap / c.target)
                           ? tree(snap / c.target)
                           : std::map<std::string, std::string>{{"", read_file(snap / c.target)}};
    EXPECT_EQ(after, old_target);
    // Only the target and at most one complete backup: no half backup, no half new copy.
    for (const auto& entry : fs::directory_iterator(snap)) {
      const std::string name = entry.path().filename().string();
      if (name == c.target) continue;
      // Any other entry must be a backup, so a leftover staging folder, whose name starts with
      // ".", fails here.
      EXPECT_THAT(name, StartsWith(c.target + "_backup_"));
      // Each surviving backup must hold the old content: "old" for the tool, and "v1" in VERSION
      // for the folders.
      EXPECT_EQ(read_file(entry.path() / (c.target == "tool" ? "tool" : "VERSION")),
                c.target == "tool" ? "old" : "v1");
    }
  }
}

TEST_F(Replace, FolderWithoutAProgramIsInPlaceButReportedNotRestarted) {
  write_file(root() / "app" / "data.txt", "old");
  write_file(root() / "new" / "data.txt", "new");
  testkit::RunResult result = run({"replace", "-s", "new", "-t", "app", "-v"});
  // The replace itself completes, but the folder holds no program, so the restart fails and the
  // run reports the new version as in place but not running.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "错误: 新版本已就位，但重启应用程序失败: 文件夹中没有可启动的程序: app\n");
  EXPECT_EQ(read_file(root() / "app" / "data.txt"), "new");
  EXPECT_THAT(log_messages(), ::testing::Contains("警告: 重启应用程序失败: 文件夹中没有可启动的程序: app"));
}

TEST(ReplaceSafety, ProtectedTargetsAndOverlappingPathsAreRefused) {
  testkit::TempDir dir("relauncher-safety");
  const fs::path home = dir.path() / "home" / "user";
  fs::create_directories(home);
  // HOME points at the temporary home, so that folder and its parent are among the refused
  // targets.
  testkit::ScopedEnv home_env("HOME", home.string());
  // A link to "/" is refused like "/" itself, and the error repeats the target as it was given.
  fs::create_directory_symlink("/", dir.path() / "root-link");

  for (const std::string& target : std::vector<std::string>{"/", "//", "/usr", "/usr/", "/etc", "/home", "/tmp", "/usr/bin",
                                   "/var/lib", home.string(), home.string() + "/", (dir.path() / "home").string(),
                                   (dir.path() / "root-link").string(), "/usr/../etc"}) {
    auto allowed = check_target_allowed(target);
    ASSERT_FALSE(allowed.has_value()) << target;
    EXPECT_EQ(allowed.error(), "拒绝替换受保护的目录: " + target);
  }
  // Paths under HOME, /opt and /usr/local pass.
  for (const std::string& target : std::vector<std::string>{(home / "apps" / "zembrit").string(), "/opt/zembrit", "/usr/local/zembrit"}) {
    EXPECT_TRUE(check_target_allowed(target).has_value()) << target;
  }

  const fs::path app = dir.path() / "app";
  // Equal paths, and either path inside the other, are refused; the message names both as given.
  EXPECT_FALSE(check_paths_apart(app.string(), app.string()).has_value());
  EXPECT_FALSE(check_paths_apart((app / "update").string(), app.string()).has_value());
  EXPECT_FALSE(check_paths_apart(app.string(), (app / "inner").string()).has_value());
  EXPECT_EQ(check_paths_apart((app / "update").string(), app.string()).error(),
            "源路径与目标路径相互包含: " + (app / "update").string() + " -> " + app.string());
  // A sibling whose name merely begins with "app" passes, so containment is judged by whole
  // components.
  EXPECT_TRUE(check_paths_apart((dir.path() / "app-new").string(), app.string()).has_value());
}

TEST_F(Replace, ProgramRefusesTheRootFolder) {
  install_recording_rsync();
  write_file(root() / "new" / "f", "new");
  // Should the guard ever break, the failing backup still keeps "/" from being removed.
  testkit::RunResult result = run({"replace", "-s", "new", "-t", "/"}, with_fake_rsync("backup"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "错误: 拒绝替换受保护的目录: /\n");
  // The absence of an rsync call file means the refusal came before any backup was tried.
  EXPECT_FALSE(fs::exists(rsync_calls()));
}

}  // namespace
}  // namespace zembrit::relauncher
