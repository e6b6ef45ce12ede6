/*
 * Tests name_matches from a table, then runs cleanup on a fresh "temp" folder under the fixture
 * root. Some runs go through the program, checking status, streams and log lines; others call
 * cleanup in-process. The cases fix which entries go (regular files and links to them) and which
 * stay (folders, dangling links, links to folders, files outside). They also check that a missing
 * folder succeeds while a plain file fails, and that one undeletable file stops the run at once.
 * Undeletable creates that blocked state and undoes it in its destructor.
 */
#include "cleanup.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include "tests/support/skip.h"

namespace zembrit::relauncher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
using testkit::write_file;

TEST(CleanupPattern, MatchesPrefixesAndExactNames) {
  struct Case {
    const char* name;
    const char* pattern;
    bool matches;
  };
  // Each case pairs a name and a pattern with whether name_matches should accept the name. The
  // inline comments mark the rules: bytes are compared, only trailing stars count, and without a
  // star the name must be exact.
  const Case cases[] = {
      {"zembrit_update.exe", "zembrit_*", true},
      {"zembrit_", "zembrit_*", true},
      {"ZEMBRIT_update.exe", "zembrit_*", false},  // bytes, so case counts
      {"xzembrit_a", "zembrit_*", false},
      {"zembrit_a", "zembrit_**", true},
      {"anything", "*", true},
      {"", "**", true},
      {"a*b-rest", "a*b*", true},    // "*" inside is a plain character
      {"axb-rest", "a*b*", false},
      {"a*b", "a*b", true},          // no "*" at the end: the whole pattern is a prefix
      {"a*bc", "a*b", true},
      {"axb", "a*b", false},
      {"exact.txt", "exact.txt", true},  // no "*": equal names only
      {"exact.txt.bak", "exact.txt", false},
      {"file", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_matches(c.name, c.pattern), c.matches) << c.name << " / " << c.pattern;
  }
}

// temp() is the folder handed to cleanup. remaining() lists the names left in it, sorted, so
// results compare against ElementsAre and plain vectors.
class Cleanup : public testkit::RelauncherFixture {
 protected:
  fs::path temp() const { return root() / "temp"; }

  std::vector<std::string> remaining() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Cleanup, DeletesMatchingRegularFilesAndLinksToThemOnly) {
  write_file(temp() / "zembrit_a.exe", "a");
  write_file(temp() / "zembrit_b", "b");
  write_file(temp() / "ZEMBRIT_upper", "c");
  write_file(temp() / "other.txt", "d");
  write_file(temp() / "zembrit_dir" / "zembrit_inner", "e");  // sub-folders are never entered
  write_file(temp() / "zembrit_readonly", "f");
  fs::permissions(temp() / "zembrit_readonly", fs::perms::owner_read);
  write_file(root() / "outside.txt", "kept");
  fs::create_symlink(root() / "outside.txt", temp() / "zembrit_link");     // the link goes
  fs::create_symlink(root() / "elsewhere", temp() / "zembrit_dangling");   // no status: stays
  fs::create_directory(root() / "linked_dir");
  fs::create_directory_symlink(root() / "linked_dir", temp() / "zembrit_dirlink");  // stays

  testkit::RunResult run_result = run({"cleanup", "--temp-dir", temp().string(), "-v"});
  EXPECT_EQ(run_result.status, 0);
  EXPECT_EQ(run_result.out, "");
  EXPECT_EQ(run_result.err, "");

  // Sorting puts the uppercase name first. Both links that fail the regular-file check stay: the
  // dangling one and the one leading to a folder.
  EXPECT_THAT(remaining(), ElementsAre("ZEMBRIT_upper", "other.txt", "zembrit_dangling", "zembrit_dir",
                                       "zembrit_dirlink"));
  EXPECT_TRUE(fs::exists(temp() / "zembrit_dir" / "zembrit_inner"));
  EXPECT_EQ(testkit::read_file(root() / "outside.txt"), "kept");

  std::vector<std::string> messages = log_messages();
  // Seven lines in all: the logger's start line, the opening line, four deletions and the closing
  // count.
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[0], "Logger initialized, log directory: " + log_folder().string());
  EXPECT_EQ(messages[1], "清理临时文件: " + temp().string() + "/zembrit_*");
  // Deletions follow readdir order, which is not fixed, so the lines between the second and the
  // last are compared unordered.
  std::vector<std::string> deleted(messages.begin() + 2, messages.end() - 1);
  std::vector<std::string> expected;
  for (const char* name : {"zembrit_a.exe", "zembrit_b", "zembrit_readonly", "zembrit_link"}) {
    expected.push_back("已删除: " + (temp() / name).string());
  }
  EXPECT_THAT(deleted, UnorderedElementsAreArray(expected));
  EXPECT_EQ(messages.back(), "清理完成，共删除 4 个文件");
}

TEST_F(Cleanup, PatternsDecideWhatGoes) {
  struct Case {
    std::string pattern;
    std::vector<std::string> left;
  };
  // The fixed entries are zembrit_1, a*b.txt, ab.txt, keep and the folder sub. For example, "a*b*"
  // becomes the prefix "a*b", so only a*b.txt goes. "" has no star and equals no name, so nothing
  // goes.
  const std::vector<Case> cases = {
      {"*", {"sub"}},
      {"zembrit_**", {"a*b.txt", "ab.txt", "keep", "sub"}},
      {"a*b*", {"ab.txt", "keep", "sub", "zembrit_1"}},
      {"keep", {"a*b.txt", "ab.txt", "sub", "zembrit_1"}},
      {"", {"a*b.txt", "ab.txt", "keep", "sub", "zembrit_1"}},
  };
  for (const Case& c : cases) {
    // The folder is rebuilt for each case because the previous run deleted files from it.
    fs::remove_all(temp());
    for (const char* name : {"zembrit_1", "a*b.txt", "ab.txt", "keep"}) write_file(temp() / name, "x");
    fs::create_directory(temp() / "sub");
    // Run in-process: the library entry is the same one the program calls.
    ASSERT_TRUE(cleanup(temp().string(), c.pattern, false).has_value()) << c.pattern;
    EXPECT_EQ(remaining(), c.left) << "pattern '" << c.pattern << "'";
  }
}

TEST_F(Cleanup, MissingFolderIsNoFailureAndAFileIs) {
  // A relative folder that does not exist, resolved against the working folder.
  testkit::RunResult missing = run({"cleanup", "--temp-dir", "no-such-dir", "--verbose"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.err, "");
  // Three lines: with no folder to read, the closing line counts 0 deletions.
  EXPECT_THAT(log_messages(), ElementsAre(::testing::StartsWith("Logger initialized"),
                                          "清理临时文件: no-such-dir/zembrit_*", "清理完成，共删除 0 个文件"));

  write_file(root() / "plain-file", "x");
  testkit::RunResult file = run({"cleanup", "--temp-dir", (root() / "plain-file").string()});
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.out, "");
  // Opening a plain file as a folder fails. The program reports this on standard error as its
  // error line and exits with status 1.
  EXPECT_EQ(file.err, "错误: Not a directory (os error 20)\n");
}

TEST_F(Cleanup, QuietRunWritesNothing) {
  write_file(temp() / "zembrit_x", "x");
  testkit::RunResult quiet = run({"cleanup", "--temp-dir", temp().string()});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  EXPECT_FALSE(fs::exists(temp() / "zembrit_x"));
  EXPECT_FALSE(fs::exists(config_home()));  // no log folder without --verbose
}

// Makes a file undeletable: the immutable attribute (root ignores permissions), otherwise a
// folder without write permission.
class Undeletable {
 public:
  // As root, the constructor sets the immutable flag through the file's descriptor, and ok_
  // records whether that worked. Otherwise it drops write permission from the parent folder, which
  // blocks deleting every file in that folder, not only this one.
  explicit Undeletable(const fs::path& file) : file_(file) {
    if (geteuid() == 0) {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags |= FS_IMMUTABLE_FL;
        immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
      }
      if (fd >= 0) ::close(fd);
      ok_ = immutable_;
    } else {
      fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
      ok_ = true;
    }
  }
  // Clears the immutable flag again, or gives the owner full rights on the folder again, depending
  // on which change the constructor made.
  ~Undeletable() {
    if (immutable_) {
      int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      int flags = 0;
      if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) ::close(fd);
    } else {
      fs::permissions(file_.parent_path(), fs::perms::owner_all);
    }
  }
  bool ok() const { return ok_; }

 private:
  fs::path file_;
  bool immutable_ = false;
  bool ok_ = false;
};

// Six files, one of them blocked. Without root the whole folder is unwritable, so the very first
// unlink already fails.
TEST_F(Cleanup, FailedDeletionStopsAtOnce) {
  for (int i = 0; i < 6; ++i) write_file(temp() / ("zembrit_" + std::to_string(i)), "x");
  Undeletable blocker(temp() / "zembrit_3");
  if (!blocker.ok()) ZEMBRIT_SKIP_WITHOUT_PEER() << "this file system cannot make a file undeletable";

  testkit::RunResult failed = run({"cleanup", "--temp-dir", temp().string(), "-v"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, ::testing::MatchesRegex("错误: .* \\(os error [0-9]+\\)\n"));

  // What was deleted before stays deleted, and every deletion was logged; no closing line.
  std::vector<std::string> messages = log_messages();
  // Apart from deletions, the log holds only the logger's start line and the opening line. So
  // messages.size() - 2 is the number of files removed: for example, 4 lines mean 2 deletions and
  // 4 files left.
  ASSERT_GE(messages.size(), 2u);
  const size_t logged_deletions = messages.size() - 2;
  EXPECT_EQ(remaining().size(), 6u - logged_deletions);
  EXPECT_TRUE(fs::exists(temp() / "zembrit_3"));
  for (const std::string& message : messages) EXPECT_THAT(message, ::testing::Not(::testing::StartsWith("清理完成")));
}

}  // namespace
}  // namespace zembrit::relauncher
