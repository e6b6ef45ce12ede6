/*
 * Runs the built relauncher's restart command end to end in the fixture's temporary folder. Each
 * test writes recorder scripts, waits for the marker file the detached script leaves, and checks
 * its contents, the log messages, or the exit status and error text.
 */
#include "restart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace zembrit::relauncher {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testkit::read_file;

class Restart : public testkit::RelauncherFixture {
 protected:
  fs::path marker() const { return root() / "marker"; }

  // A program that records how many arguments it got and whether it leads its own session.
  void make_recorder(const fs::path& path, const std::string& tag) {
    // set -- puts the argument count in $1 and the fields of /proc/$$/stat after it, so the sixth
    // stat field, the session id, lands in $7. It equals the shell's pid only when the script
    // leads its own session.
    testkit::make_executable_script(
        path, "set -- $# $(cat /proc/$$/stat)\n"
              "if [ \"$7\" = \"$$\" ]; then session=own; else session=shared; fi\n"
              "echo \"" + tag + " args=$1 session=$session\" > '" + marker().string() + "'\n");
  }
};

TEST_F(Restart, StartsTheProgramDetachedWithoutArguments) {
  make_recorder(root() / "app", "app");
  testkit::RunResult result = run({"restart", "-a", (root() / "app").string(), "--wait-time", "0", "-v"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(testkit::wait_for_file(marker()));
  EXPECT_EQ(read_file(marker()), "app args=0 session=own\n");
  // A wait of 0 logs no wait line.
  EXPECT_THAT(log_messages(), ElementsAre(StartsWith("Logger initialized"),
                                          "重启应用程序: " + (root() / "app").string(), "应用程序已重启"));
}

TEST_F(Restart, WaitsTwoSecondsByDefault) {
  make_recorder(root() / "app", "app");
  // The waits are scaled to nothing here; the log still names the two seconds.
  testkit::RunResult result = run({"restart", "--app-path", "./app", "--verbose"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(testkit::wait_for_file(marker()));
  EXPECT_THAT(log_messages(), ElementsAre(StartsWith("Logger initialized"), "等待 2 秒后重启应用程序...",
                                          "重启应用程序: ./app", "应用程序已重启"));
}

TEST_F(Restart, BareNameMeansTheFileInTheWorkingFolder) {
  make_recorder(root() / "app", "local");
  make_recorder(root() / "on-path" / "app", "path");
  // The PATH folder also holds an app, so the local marker shows that a bare name is not searched
  // on PATH.
  const EnvChanges path{{"PATH", (root() / "on-path").string() + ":/usr/bin:/bin"}};
  testkit::RunResult result = run({"restart", "-a", "app", "--wait-time", "0"}, path);
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(testkit::wait_for_file(marker()));
  EXPECT_EQ(read_file(marker()), "local args=0 session=own\n");
}

TEST_F(Restart, StartFailuresAreReported) {
  fs::create_directories(root() / "folder");
  struct Case {
    std::string app;
    std::string err;
  };
  // A bare missing name, an absolute missing file and an empty folder each fail with status 1 and
  // their own message.
  const std::vector<Case> cases = {
      {"missing-app", "错误: program not found\n"},
      {(root() / "missing-app").string(), "错误: No such file or directory (os error 2)\n"},
      {(root() / "folder").string(), "错误: 文件夹中没有可启动的程序: " + (root() / "folder").string() + "\n"},
  };
  for (const Case& c : cases) {
    testkit::RunResult result = run({"restart", "-a", c.app, "--wait-time", "0"});
    EXPECT_EQ(result.status, 1) << c.app;
    EXPECT_EQ(result.err, c.err) << c.app;
  }
}

}  // namespace
}  // namespace zembrit::relauncher
