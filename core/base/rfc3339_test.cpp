#include "base/clock.h"

#include <gtest/gtest.h>

namespace zembrit {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Rfc3339, FractionOnlyAsLongAsNeeded) {
  const Clock::time_point base{seconds{1'700'000'000}};  // 2023-11-14T22:13:20Z
  struct Case {
    long long ns;
    const char* text;
  } cases[] = {
      {0, "2023-11-14T22:13:20+00:00"},
      {500'000'000, "2023-11-14T22:13:20.500+00:00"},
      {1'000'000, "2023-11-14T22:13:20.001+00:00"},
      {123'456'000, "2023-11-14T22:13:20.123456+00:00"},
      {1'000, "2023-11-14T22:13:20.000001+00:00"},
      {123'456'789, "2023-11-14T22:13:20.123456789+00:00"},
      {1, "2023-11-14T22:13:20.000000001+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339(base + nanoseconds{c.ns}), c.text) << c.ns;
  }
}

TEST(Rfc3339, CalendarEdges) {
  EXPECT_EQ(rfc3339(Clock::time_point{}), "1970-01-01T00:00:00+00:00");
  // Leap day, and an instant before 1970.
  EXPECT_EQ(rfc3339(Clock::time_point{seconds{951'825'600}}), "2000-02-29T12:00:00+00:00");
  EXPECT_EQ(rfc3339(Clock::time_point{seconds{-1}} + nanoseconds{250'000'000}),
            "1969-12-31T23:59:59.250+00:00");
}

}  // namespace
}  // namespace zembrit
