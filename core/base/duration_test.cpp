/*
 * Pairs nanosecond counts with their text, covering zero, each unit boundary, trimmed fractions
 * and a fraction with leading zeros.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace zembrit {
namespace {

TEST(DurationText, LargestUnitWithTrimmedFraction) {
  using std::chrono::nanoseconds;
  struct Case {
    long long ns;
    const char* text;
  } cases[] = {
      {0, "0ns"},
      {80, "80ns"},
      {1'000, "1\u00b5s"},
      {12'345, "12.345\u00b5s"},
      {250'700'000, "250.7ms"},
      {1'000'000, "1ms"},
      {1'500'000'000, "1.5s"},
      {2'000'000'000, "2s"},
      {61'000'000'001, "61.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(nanoseconds{c.ns}), c.text) << c.ns;
}

}  // namespace
}  // namespace zembrit
