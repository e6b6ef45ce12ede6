/*
 * Tests the time text writer and reader: rfc3339 writes a Clock time point in UTC with a +00:00
 * offset and no more fraction digits than needed, and read_rfc3339 turns a text back into whole
 * seconds since the epoch, or into nothing when the text is not a valid calendar instant.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace zembrit {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Rfc3339, FractionOnlyAsLongAsNeeded) {
  const Clock::time_point base{seconds{1'700'000'000}};  // 2023-11-14T22:13:20Z
  struct Case {
    // Nanoseconds past the base second; the fraction is written in groups of three digits, the
    // fewest that hold it exactly, so 500'000'000 gives .500 and 123'456'000 gives .123456.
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
  // One second before the epoch plus a quarter second is 0.75 s before it; the second written is
  // the whole one below, followed by .250.
  EXPECT_EQ(rfc3339(Clock::time_point{seconds{-1}} + nanoseconds{250'000'000}),
            "1969-12-31T23:59:59.250+00:00");
}

// Reading gives back what writing wrote (to the second), honours offsets, and refuses texts
// that are not a calendar instant.
TEST(Rfc3339, ReadsWhatIsWrittenAndRefusesOtherForms) {
  for (long long t : {0LL, 951'825'600LL, 1'700'000'000LL, -1LL, 4'102'444'799LL}) {
    const Clock::time_point written{seconds{t}};
    // The quarter second written is dropped on reading, so only the whole second is expected back.
    EXPECT_EQ(read_rfc3339(rfc3339(written + nanoseconds{250'000'000})),
              std::chrono::sys_seconds{seconds{t}})
        << t;
  }
  struct Case {
    const char* text;
    std::optional<long long> seconds;
  } cases[] = {
      {"2023-11-14T22:13:20Z", 1'700'000'000},
      {"2023-11-14t22:13:20.999z", 1'700'000'000},
      {"2023-11-14 23:13:20+01:00", 1'700'000'000},
      {"2023-11-14T21:43:20-00:30", 1'700'000'000},
      {"2024-02-29T00:00:00Z", 1'709'164'800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T22:13:20+1:00", std::nullopt},
      {"2023-11-14T22:13:20+24:00", std::nullopt},
      {"23-11-14T22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20Zx", std::nullopt},
      {"", std::nullopt},
  };
  // Offsets are undone on reading, so 23:13:20+01:00 is the same second as 22:13:20Z; a case with
  // no seconds must read as empty.
  for (const auto& c : cases) {
    const auto read = read_rfc3339(c.text);
    if (c.seconds) {
      ASSERT_TRUE(read) << c.text;
      EXPECT_EQ(read->time_since_epoch().count(), *c.seconds) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
}

}  // namespace
}  // namespace zembrit
