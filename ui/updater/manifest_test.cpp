/*
 * Tests parse_manifest on a full valid text, on missing, mistyped, null, duplicated and malformed
 * input, on repeated keys it ignores and on deep nesting. Also tests choose_asset's preference for
 * a macOS asset, its fallback with a warning and its empty case.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace zembrit::updater {
namespace {

// Includes an unread "extra" key and a non-macOS asset; prerelease is true so a value other than
// the default is checked.
constexpr const char* kGood = R"({"tag_name":"v0.3.0","name":"0.3.0","body":"notes","prerelease":true,
  "extra":1,"assets":[{"name":"setup.exe","browser_download_url":"https://x/setup.exe","size":10}]})";

TEST(ManifestTest, ReadsTheRequiredKeysAndIgnoresOthers) {
  auto m = parse_manifest(kGood);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->tag_name, "v0.3.0");
  EXPECT_TRUE(m->prerelease);
  ASSERT_EQ(m->assets.size(), 1u);
  EXPECT_EQ(m->assets[0].download_url, "https://x/setup.exe");
  EXPECT_EQ(m->assets[0].size, 10u);
}

TEST(ManifestTest, InvalidManifests) {
  // Each case fails at a different step: a missing field, a string or null where a boolean or
  // string is needed, a duplicate at top level or in an asset, a size that is a string, negative
  // or fractional, a top-level array (member's object check) and truncated text (the parser).
  const char* cases[] = {
      R"({"tag_name":"v1","name":"n","prerelease":false,"assets":[]})",                 // no body
      R"({"tag_name":"v1","body":"b","prerelease":false,"assets":[]})",                 // no name
      R"({"tag_name":"v1","name":"n","body":"b","prerelease":"no","assets":[]})",       // string bool
      R"({"tag_name":null,"name":"n","body":"b","prerelease":false,"assets":[]})",      // null
      R"({"tag_name":"a","tag_name":"b","name":"n","body":"b","prerelease":false,"assets":[]})",  // duplicate
      R"({"tag_name":"v1","name":"n","body":"b","prerelease":false,"assets":[{"name":"a","name":"b","browser_download_url":"u","size":1}]})",
      R"({"tag_name":"v1","name":"n","body":"b","prerelease":false,"assets":[{"name":"a","browser_download_url":"u","size":"1"}]})",
      R"({"tag_name":"v1","name":"n","body":"b","prerelease":false,"assets":[{"name":"a","browser_download_url":"u","size":-1}]})",
      R"({"tag_name":"v1","name":"n","body":"b","prerelease":false,"assets":[{"name":"a","browser_download_url":"u","size":1.5}]})",
      R"([1,2])",
      R"({"tag_name":"v1")",
  };
  // Only the shared prefix is checked, since the rest of each message differs by case.
  for (const char* text : cases) {
    auto m = parse_manifest(text);
    ASSERT_FALSE(m) << text;
    EXPECT_TRUE(m.error().message.starts_with("error decoding response body")) << m.error().message;
  }
  // The same key in two different objects is not a duplicate.
  EXPECT_TRUE(parse_manifest(R"({"tag_name":"v1","name":"n","body":"b","prerelease":false,
      "assets":[{"name":"a","browser_download_url":"u","size":1},{"name":"b","browser_download_url":"u","size":2}]})"));
}

// Keys the manifest does not read may repeat, wherever they are; listed keys may not (above).
TEST(ManifestTest, RepeatedKeysThatAreNotReadAreIgnored) {
  // The third case repeats "name" and "size" inside "extra", whose objects are Other places; those
  // keys are listed only in the Release or an Asset.
  const char* cases[] = {
      R"({"x":1,"x":2,"tag_name":"v1","name":"n","body":"b","prerelease":false,"assets":[]})",
      R"({"tag_name":"v1","name":"n","body":"b","prerelease":false,"assets":[{"name":"a","browser_download_url":"u","size":1,"label":"l","label":"m"}]})",
      // Listed names inside objects the manifest does not read are not listed keys there.
      R"({"tag_name":"v1","extra":{"name":1,"name":2,"assets":[{"size":1,"size":2}]},"name":"n","body":"b","prerelease":false,"assets":[]})",
      R"({"tag_name":"v1","name":"n","body":"b","prerelease":false,"assets":[],"more":[{"tag_name":1,"tag_name":2}]})",
  };
  for (const char* text : cases) {
    auto m = parse_manifest(text);
    EXPECT_TRUE(m) << text << "\n" << (m ? "" : m.error().message);
  }
  // Both values are equal, yet this is still refused: duplicates are found by key, not by value.
  auto repeated = parse_manifest(
      R"({"tag_name":"v1","name":"n","body":"b","prerelease":false,"assets":[{"name":"a","browser_download_url":"u","size":1,"size":1}]})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message, "error decoding response body: duplicate field `size`");
}

// 100,000 nested arrays or objects are refused before they are parsed, wherever they sit.
TEST(ManifestTest, DeeplyNestedManifestsAreRefused) {
  // A valid manifest whose deep value sits under the unread "extra" key, so the depth check is
  // shown to apply outside the fields that are read.
  const std::string head = R"({"tag_name":"v1","name":"n","body":"b","prerelease":false,"assets":[],"extra":)";
  std::string objects;
  // 100,000 {"a": openers, then 1 and 100,000 closing braces make a well-formed text.
  for (int i = 0; i < 100'000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(100'000, '}');
  const std::string arrays = std::string(100'000, '[') + std::string(100'000, ']');
  for (const std::string& deep : {arrays, objects}) {
    auto m = parse_manifest(head + deep + "}");
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message.starts_with(
        "error decoding response body: JSON nests deeper than 512 levels (at byte "))
        << m.error().message;
  }
  // The outer object plus 511 arrays gives 512 levels, which is still accepted.
  EXPECT_TRUE(parse_manifest(head + std::string(511, '[') + std::string(511, ']') + "}"));
}

TEST(ManifestTest, ChoosesTheInstallerAsset) {
  auto asset = [](std::string name) { return ReleaseAsset{name, "https://x/" + name, 1}; };
  // Each match comes second, after setup.exe, and uses mixed case, so a case-insensitive match is
  // preferred over the first asset.
  for (const char* name : {"App.DMG", "app-MacOS.zip", "app-darwin-x64.tar.gz"})
    EXPECT_EQ(choose_asset({asset("setup.exe"), asset(name)})->name, name);
  EXPECT_EQ(choose_asset({asset("setup.exe"), asset("app.dmg")})->name, "app.dmg");

  // Captures the warning logged by the fallback.
  testing::LogCapture logs;
  EXPECT_EQ(choose_asset({asset("setup.exe"), asset("setup.msi")})->name, "setup.exe");
  EXPECT_TRUE(logs.contains("No macOS-specific asset found, using first available: setup.exe"));
  // An empty list gives nullopt rather than a fallback.
  EXPECT_FALSE(choose_asset({}));
}

}  // namespace
}  // namespace zembrit::updater
