/*
 * Checks that lossy UTF-8 decoding keeps valid text, including CJK and four-byte emoji, and
 * replaces each invalid sequence with U+FFFD. It also checks that invalid bytes in command-line
 * paths reach the log and the error stream as that replacement character.
 */
#include "base/utf8.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace zembrit::relauncher {
namespace {

TEST(Utf8Lossy, KeepsValidTextAndReplacesInvalidSequences) {
  // r is the three-byte UTF-8 encoding of U+FFFD, so each expected output counts its replacements
  // as copies of r.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"清理完成 ✓ \xF0\x9F\x98\x80", "清理完成 ✓ \xF0\x9F\x98\x80"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xE6\xB8", r},                    // a cut-off sequence is one replacement
      {"\xC0\xAF", r + r},                // overlong forms are invalid byte by byte
      {"\xED\xA0\x80", r + r + r},        // surrogates are invalid
      {"end\xE6", "end" + r},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8::lossy(c.in), c.out);
}

class InvalidPathBytes : public testkit::RelauncherFixture {};

TEST_F(InvalidPathBytes, ReachTheLogAndTheErrorStreamAsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  // The path ends in a lone 0xFF byte, so the logged glob pattern must show r in its place.
  testkit::RunResult cleanup = run({"cleanup", "--temp-dir", "gone\xff", "-v"});
  EXPECT_EQ(cleanup.status, 0);
  EXPECT_THAT(log_messages(), ::testing::Contains("清理临时文件: gone" + r + "/zembrit_*"));

  testkit::RunResult replace = run({"replace", "-s", "new\xff", "-t", "app"});
  EXPECT_EQ(replace.status, 1);
  EXPECT_EQ(replace.err, "错误: 源文件不存在: new" + r + "\n");
}

}  // namespace
}  // namespace zembrit::relauncher
