#include "base/clock.h"

#include <gtest/gtest.h>

namespace zembrit {
namespace {

TEST(Clock, ManualClockMovesBothTimesTogether) {
  ManualClock clock;
  auto wall = clock.now();
  auto steady = clock.steady_now();
  clock.advance(std::chrono::seconds(901));
  EXPECT_EQ(clock.now() - wall, std::chrono::seconds(901));
  EXPECT_EQ(clock.steady_now() - steady, std::chrono::seconds(901));
}

TEST(Clock, Rfc3339Forms) {
  Clock::time_point t = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + std::chrono::hours(23) +
                        std::chrono::minutes(59) + std::chrono::seconds(5) + std::chrono::microseconds(42);
  EXPECT_EQ(rfc3339(t), "2025-03-07T23:59:05.000042+00:00");
  EXPECT_EQ(rfc3339_micros_z(t), "2025-03-07T23:59:05.000042Z");
}

}  // namespace
}  // namespace zembrit
