/*
 * Checks that the two conversions invert each other on a table of matching pairs, then that
 * from_utf16 refuses unpaired surrogates and that to_utf16 replaces invalid bytes.
 */
#include "platform/wide_string.h"

#include <gtest/gtest.h>

namespace zembrit::platform {
namespace {

TEST(WideString, RoundTripsAndRefusesLoneSurrogates) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"Office Laser", u"Office Laser"},
      {"Bürodrucker €", u"B\u00fcrodrucker \u20ac"},
      {"\xF0\x9F\x96\xA8 printer", u"\U0001F5A8 printer"},  // a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(from_utf16(c.utf16).value_or("?"), c.utf8) << c.utf8;
  }
  // Three lone surrogates: a high one alone, a low one after a letter, and a high one followed by
  // an ordinary unit instead of its pair.
  for (std::u16string bad : {std::u16string(1, u'\xD800'), std::u16string(u"a") + char16_t(0xDC00),
                             std::u16string(1, u'\xD83D') + u"x"}) {
    auto r = from_utf16(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid utf-16: lone surrogate found");
  }
  // Bytes that are not UTF-8 become U+FFFD, one per bad byte.
  EXPECT_EQ(to_utf16("a\xFF" "b\xC3"), u"a\uFFFDb\uFFFD");
  EXPECT_EQ(to_utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
}

}  // namespace
}  // namespace zembrit::platform
