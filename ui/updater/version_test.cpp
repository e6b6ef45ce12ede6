/*
 * Table-driven checks of strict parsing, ordering and loose reading. The helper v fails the test
 * when a text is rejected and falls back to a default Version, so the rest of the table still
 * runs.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

namespace zembrit::updater {
namespace {

Version v(std::string_view text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Version{});
}

// Each pair is checked in both directions, so an ordering that answers less both ways cannot pass.
TEST(VersionTest, OrderingTable) {
  // Each pair: lower, higher.
  const std::pair<const char*, const char*> cases[] = {
      {"0.2.0", "0.3.0"},
      {"0.2.0", "0.2.1"},
      {"0.9.9", "1.0.0"},
      {"0.2.0-beta.1", "0.2.0"},
      {"0.2.0", "0.2.0+build.5"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0+1", "1.0.0+01"},      // more leading zeros is higher on a numeric tie
      {"1.0.0+9", "1.0.0+10"},      // numeric by value
      {"1.0.0+10", "1.0.0+a"},      // numeric below alphanumeric
      {"1.0.0+a", "1.0.0+a.b"},     // more identifiers higher
      {"1.0.0-alpha+z", "1.0.0"},   // pre-release decides before build metadata
  };
  for (const auto& [lo, hi] : cases) {
    EXPECT_TRUE(compare(v(lo), v(hi)) < 0) << lo << " < " << hi;
    EXPECT_TRUE(compare(v(hi), v(lo)) > 0) << hi << " > " << lo;
  }
  EXPECT_TRUE(compare(v("1.2.3+b"), v("1.2.3+b")) == 0);
}

TEST(VersionTest, RejectsWhatIsNotStrictSemver) {
  // The list covers a leading v, surrounding spaces, empty identifiers, a leading zero and a major
  // number beyond u64's range.
  for (const char* bad : {"", "V0.3.0", "v0.3.0", "0.3", "0.3.0.1", "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-01",
                          "1.2.x", " 1.2.3", "1.2.3 ", "1.2.3-a..b", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_version(bad)) << '"' << bad << '"';
  // This is a round trip: to_string reproduces the parsed text.
  EXPECT_EQ(v("1.2.3-rc.1+exp.sha.5114f85").to_string(), "1.2.3-rc.1+exp.sha.5114f85");
}

TEST(VersionTest, LooseVersionOfTheProgram) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.2.0", "0.2.0"}, {"1.4", "1.4.0"},          {"+1.+2.+3", "1.2.3"}, {"1.x.3", "1.0.3"},
      {"1.-2.3", "1.0.3"}, {"1.2.3.4", "1.2.3"},      {"", "0.0.0"},       {"1.99999999999999999999.0", "1.0.0"}};
  // The results are compared through to_string, so each expected value is written in its printed
  // form.
  for (const auto& [text, shown] : cases) EXPECT_EQ(loose_version(text).to_string(), shown) << text;
}

}  // namespace
}  // namespace zembrit::updater
