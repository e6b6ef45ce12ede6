/*
 * Checks that ManualClock moves both of its times, runs timers once in deadline order, removes
 * pending timers and never moves monotonic time backwards, and checks both RFC 3339 writers on one
 * instant.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <vector>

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

TEST(Clock, ManualClockRunsTimersAsTheyFallDueInDeadlineOrder) {
  using namespace std::chrono_literals;
  ManualClock clock;
  const auto t0 = clock.steady_now();
  std::vector<int> ran;
  clock.add_timer(t0 + 20s, [&] { ran.push_back(20); });
  const auto removed = clock.add_timer(t0 + 5s, [&] { ran.push_back(5); });
  clock.add_timer(t0 + 10s, [&] { ran.push_back(10); });
  clock.add_timer(t0, [&] { ran.push_back(0); });  // already due: at once
  EXPECT_EQ(ran, (std::vector<int>{0}));
  EXPECT_TRUE(clock.remove_timer(removed));
  EXPECT_FALSE(clock.remove_timer(removed));
  // At 9 s the only timer left below the 10 s deadline is the one removed, so none runs.
  clock.advance(9s);
  EXPECT_EQ(ran, (std::vector<int>{0}));
  // Monotonic time reaches 39 s, which passes both 10 s and 20 s; they run sorted by deadline, not
  // by the order they were added.
  clock.set(clock.now() + 30s);  // past both: earliest first
  EXPECT_EQ(ran, (std::vector<int>{0, 10, 20}));
  EXPECT_EQ(clock.pending_timers(), 0u);
  clock.set(clock.now() - 1h);  // wall time back; monotonic time stays
  // The backward step is negative, so steady time stays 9 + 30 = 39 s.
  EXPECT_EQ(clock.steady_now() - t0, 39s);
  EXPECT_FALSE(Clock::system()->follows_real_time() == clock.follows_real_time());
}

TEST(Clock, Rfc3339Forms) {
  Clock::time_point t = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + std::chrono::hours(23) +
                        std::chrono::minutes(59) + std::chrono::seconds(5) + std::chrono::microseconds(42);
  EXPECT_EQ(rfc3339(t), "2025-03-07T23:59:05.000042+00:00");
  EXPECT_EQ(rfc3339_micros_z(t), "2025-03-07T23:59:05.000042Z");
}

}  // namespace
}  // namespace zembrit
