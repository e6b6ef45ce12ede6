/*
 * Tests the UTF-8 helpers with a table of well-formed and malformed inputs for valid, a decode
 * that steps past one bad byte, and an append/decode round trip for each encoded length.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace zembrit::utf8 {
namespace {

TEST(Utf8, ValidRefusesOverlongSurrogatesAndOutOfRange) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9t\xC3\xA9", true},      // été
      {"\xF0\x9F\x96\xA8", true},       // U+1F5A8
      {"\xC0\xAF", false},              // overlong "/"
      {"\xE0\x80\xAF", false},          // overlong, three bytes
      {"\xED\xA0\x80", false},          // surrogate U+D800
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xC3", false},                  // truncated
      {"\xE2\x82", false},              // truncated
      {"a\x80" "b", false},             // stray continuation byte
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, DecodeSkipsOneByteOfAMalformedSequence) {
  // The second C3 is followed by 'x', which is not a continuation byte, so decode fails there and
  // moves on by one byte only.
  const std::string s = "\xC3\xA9\xC3x";
  std::size_t i = 0;
  EXPECT_EQ(decode(s, i), U'é');
  EXPECT_EQ(i, 2u);
  EXPECT_EQ(decode(s, i), std::nullopt);
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(decode(s, i), U'x');
}

TEST(Utf8, AppendRoundTripsEveryLength) {
  // There is one code point for each length from one to four bytes, and the last is the highest
  // one allowed.
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F5A8', U'\U0010FFFF'}) {
    std::string out;
    append(out, cp);
    std::size_t i = 0;
    EXPECT_EQ(decode(out, i), cp);
    EXPECT_EQ(i, out.size());
  }
}

}  // namespace
}  // namespace zembrit::utf8
