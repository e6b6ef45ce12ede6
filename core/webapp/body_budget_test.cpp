#include "webapp/body_budget.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zembrit::webapp {
namespace {

TEST(BodyBudget, SharesGrowWithinTheBoundsAndComeBackWhenTheyEnd) {
  BodyBudget budget(100, 60);
  {
    auto remote = budget.hold(false);
    auto local = budget.hold(true);
    EXPECT_TRUE(remote.resize(50));
    EXPECT_FALSE(remote.resize(61));  // beyond what the others may hold
    EXPECT_EQ(remote.held(), 50u);
    EXPECT_TRUE(local.resize(50));    // loopback takes the rest of the total
    EXPECT_FALSE(local.resize(51));
    EXPECT_EQ(budget.used(), 100u);
    EXPECT_EQ(budget.remote_used(), 50u);
    EXPECT_TRUE(remote.resize(10));   // shrinking always fits
    EXPECT_TRUE(local.resize(90));
    auto late = budget.hold(false);
    EXPECT_FALSE(late.resize(1));     // full: a new body is refused at once
    BodyBudget::Hold moved = std::move(local);
    EXPECT_EQ(moved.held(), 90u);
    EXPECT_EQ(budget.used(), 100u);
  }
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.remote_used(), 0u);
}

// The others' shares together never reach the part kept for loopback clients.
TEST(BodyBudget, PeersThatAreNotLoopbackLeaveTheRestToLoopback) {
  BodyBudget budget(100, 75);
  std::vector<BodyBudget::Hold> remote;
  for (int i = 0; i < 10; ++i) {
    remote.push_back(budget.hold(false));
    remote.back().resize(10);
  }
  EXPECT_EQ(budget.remote_used(), 70u);
  auto local = budget.hold(true);
  EXPECT_TRUE(local.resize(30));
  EXPECT_FALSE(local.resize(31));
}

}  // namespace
}  // namespace zembrit::webapp
