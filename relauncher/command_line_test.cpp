/*
 * Checks parse_command_line through two helpers, one expecting a parsed command and one expecting
 * a ParserAnswer. It then runs the program to see which stream each answer reaches and which exit
 * status it gets. The tables cover option spellings and defaults, and rejected lines: each has
 * status 2, an error naming the culprit, and a usage line. They also cover help texts with their
 * value names and defaults. The last test also checks that a verbose install-dmg run leaves only
 * the logger's start line.
 */
#include "command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace zembrit::relauncher {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Records a failure and returns a default RelauncherCli when the line was rejected, printing the
// error text for diagnosis.
RelauncherCli parse_ok(const std::vector<std::string>& args) {
  auto parsed = parse_command_line(args);
  if (auto* answer = std::get_if<ParserAnswer>(&parsed)) {
    ADD_FAILURE() << "rejected: " << answer->err;
    return {};
  }
  return std::get<RelauncherCli>(parsed);
}

// The opposite helper: a parsed command is the failure here.
ParserAnswer parse_answer(const std::vector<std::string>& args) {
  auto parsed = parse_command_line(args);
  if (auto* answer = std::get_if<ParserAnswer>(&parsed)) return *answer;
  ADD_FAILURE() << "accepted";
  return {};
}

TEST(CommandLine, SubcommandsTakeTheirOptionsAndDefaults) {
  // An option's value may begin with "-", as "-old" does, and is still taken as the target.
  auto replace = std::get<ReplaceCommand>(parse_ok({"replace", "-s", "new app", "--target", "-old"}).command);
  EXPECT_EQ(replace.source, "new app");
  EXPECT_EQ(replace.target, "-old");
  EXPECT_FALSE(replace.verbose);

  auto restart = std::get<RestartCommand>(parse_ok({"restart", "-a", "app", "-v"}).command);
  EXPECT_EQ(restart.app_path, "app");
  EXPECT_EQ(restart.wait_time, 2u);
  EXPECT_TRUE(restart.verbose);
  EXPECT_EQ(std::get<RestartCommand>(parse_ok({"restart", "--app-path", "x", "--wait-time", "0"}).command)
                .wait_time, 0u);
  // The largest unsigned 64-bit value is accepted. One more is rejected in the next test.
  EXPECT_EQ(std::get<RestartCommand>(
                parse_ok({"restart", "-a", "x", "--wait-time", "18446744073709551615"}).command)
                .wait_time, 18446744073709551615u);

  // -t is the target under replace and the target folder under install-dmg.
  auto dmg = std::get<InstallDmgCommand>(parse_ok({"install-dmg", "-d", "x.dmg"}).command);
  EXPECT_EQ(dmg.dmg_path, "x.dmg");
  EXPECT_EQ(dmg.target_dir, "/Applications");
  EXPECT_EQ(std::get<InstallDmgCommand>(parse_ok({"install-dmg", "-d", "x", "-t", "/opt"}).command)
                .target_dir, "/opt");

  auto cleanup = std::get<CleanupCommand>(parse_ok({"cleanup"}).command);
  EXPECT_EQ(cleanup.temp_dir, "/tmp");
  EXPECT_EQ(cleanup.pattern, "zembrit_*");
  auto empty_pattern =
      std::get<CleanupCommand>(parse_ok({"cleanup", "--temp-dir", "rel/dir", "--pattern", ""}).command);
  EXPECT_EQ(empty_pattern.temp_dir, "rel/dir");
  EXPECT_EQ(empty_pattern.pattern, "");
}

// Each case names the text the error must contain: the option at fault, the missing required
// option, or the quoted bad value or name.
TEST(CommandLine, RejectedCommandLinesEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string names;  // what the error must name
  };
  const std::vector<Case> cases = {
      {{"-v", "cleanup"}, "-v"},  // verbose belongs to the subcommand
      {{"-v"}, "-v"},
      {{"--verbose", "replace", "-s", "a", "-t", "b"}, "--verbose"},
      {{"replace", "-s", "a"}, "--target"},
      {{"restart"}, "--app-path"},
      {{"restart", "-a", "x", "--wait-time", "-1"}, "'-1'"},
      {{"restart", "-a", "x", "--wait-time", "abc"}, "'abc'"},
      {{"restart", "-a", "x", "--wait-time", "18446744073709551616"}, "'18446744073709551616'"},
      {{"install-dmg"}, "--dmg-path"},
      {{"install-dmg", "-d", "x", "-s", "y"}, "-s"},
      {{"cleanup", "--bogus"}, "--bogus"},
      {{"cleanup", "-V"}, "-V"},  // the version option is on the top level only
      {{"bogus"}, "'bogus'"},
      {{"help", "bogus"}, "'bogus'"},
  };
  for (const Case& c : cases) {
    // Every rejected line must give status 2, leave standard output empty, and start with "error:
    // " before ending with a usage line.
    ParserAnswer answer = parse_answer(c.args);
    EXPECT_EQ(answer.status, 2) << c.names;
    EXPECT_EQ(answer.out, "");
    EXPECT_THAT(answer.err, StartsWith("error: ")) << c.names;
    EXPECT_THAT(answer.err, HasSubstr(c.names));
    EXPECT_THAT(answer.err, HasSubstr("Usage: zembrit-relauncher"));
  }
}

TEST(CommandLine, HelpTextsCarryDescriptionsValueNamesAndDefaults) {
  ParserAnswer top = parse_answer({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.err, "");
  for (const char* text : {"Zembrit 应用程序重启和替换工具", "替换应用程序文件", "重启应用程序",
                           "安装 DMG 文件", "清理临时文件", "--version", "help"}) {
    EXPECT_THAT(top.out, HasSubstr(text));
  }

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> texts;
  };
  // Help texts show each option's spellings, its value name and, where set, "=default", as in
  // "--wait-time WAIT_TIME=2".
  const std::vector<Case> cases = {
      {{"replace", "--help"},
       {"-s,--source SOURCE", "新应用程序文件路径（源文件）", "-t,--target TARGET", "目标应用程序路径",
        "-v,--verbose", "输出详细信息"}},
      {{"restart", "-h"}, {"-a,--app-path APP_PATH", "应用程序路径", "--wait-time WAIT_TIME=2", "等待时间（秒）"}},
      {{"install-dmg", "-h"},
       {"-d,--dmg-path DMG_PATH", "DMG 文件路径", "-t,--target-dir TARGET_DIR=/Applications", "目标安装目录"}},
      {{"cleanup", "-h"}, {"--temp-dir TEMP_DIR=/tmp", "临时文件目录", "--pattern PATTERN=zembrit_*", "文件名模式"}},
      {{"help", "cleanup"}, {"--temp-dir TEMP_DIR=/tmp", "清理临时文件"}},
  };
  for (const Case& c : cases) {
    ParserAnswer answer = parse_answer(c.args);
    EXPECT_EQ(answer.status, 0) << c.args.front();
    for (const std::string& text : c.texts) EXPECT_THAT(answer.out, HasSubstr(text)) << c.args.front();
  }
  // The version flag is registered on the top level only, so subcommand help does not list it.
  EXPECT_THAT(parse_answer({"restart", "-h"}).out, Not(HasSubstr("--version")));
  // The help subcommand with no topic prints the same text as "--help".
  EXPECT_EQ(parse_answer({"help"}).out, top.out);
}

class ProgramCommandLine : public testkit::RelauncherFixture {};

TEST_F(ProgramCommandLine, StreamsAndStatuses) {
  // With no arguments, the top-level help goes to standard error with status 2. It is the same
  // text that "--help" prints on standard output with status 0.
  testkit::RunResult none = run({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_THAT(none.err, HasSubstr("Zembrit 应用程序重启和替换工具"));

  testkit::RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, none.err);
  EXPECT_EQ(help.err, "");

  testkit::RunResult version = run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "zembrit-relauncher 1.0.0\n");
  EXPECT_EQ(run({"--version"}).out, version.out);

  // Verbose belongs to each subcommand, so a top-level "-v" is rejected with status 2.
  testkit::RunResult rejected = run({"-v", "cleanup"});
  EXPECT_EQ(rejected.status, 2);
  EXPECT_EQ(rejected.out, "");
  EXPECT_THAT(rejected.err, HasSubstr("-v"));

  for (bool verbose : {false, true}) {
    std::vector<std::string> args{"install-dmg", "--dmg-path", "x.dmg"};
    if (verbose) args.push_back("-v");
    testkit::RunResult dmg = run(args);
    // install-dmg fails here with status 1 and one error line, whether or not -v is given.
    EXPECT_EQ(dmg.status, 1);
    EXPECT_EQ(dmg.out, "");
    EXPECT_EQ(dmg.err, "错误: DMG 安装仅在 macOS 上支持\n");
  }
  // The verbose run started the log, and install-dmg adds nothing of its own.
  EXPECT_EQ(log_messages(),
            std::vector<std::string>{"Logger initialized, log directory: " + log_folder().string()});
}

}  // namespace
}  // namespace zembrit::relauncher
