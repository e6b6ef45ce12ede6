/*
 * Table test of slugify covering a URL, punctuation runs, accented Latin, letters that expand to
 * two, Cyrillic, Han, a symbol with no ASCII form and inputs that yield nothing.
 */
#include "types/slug.h"

#include <gtest/gtest.h>

namespace zembrit::slug {
namespace {

TEST(Slug, Table) {
  struct Case {
    const char* text;
    const char* slug;
  } cases[] = {
      {"https://printserver/Files/My%20Report.PDF", "https-printserver-files-my-20report-pdf"},
      {"--Hello,  World!--", "hello-world"},
      {"Crème brûlée à la carte", "creme-brulee-a-la-carte"},
      {"Straße Ærø", "strasse-aero"},
      {"Москва 2024", "moskva-2024"},
      {"東京", "dong-jing"},
      {"a\u2603b", "a-b"},  // a snowman has no ASCII form: it separates
      {"", ""},
      {"!!!", ""},
  };
  // The input text is streamed with each failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(slugify(c.text), c.slug) << c.text;
}

}  // namespace
}  // namespace zembrit::slug
