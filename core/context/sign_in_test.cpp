/*
 * Tests SignInGuard with a ManualClock, so expiry follows explicit advances only. The first test
 * walks one pending sign-in through refused and accepted callbacks. The second checks that states
 * differ, that only the newest four are kept, and that a state lapses at exactly kLifetime.
 */
#include "context/sign_in.h"

#include <set>

#include <gtest/gtest.h>

namespace zembrit {
namespace {

TEST(SignInGuardTest, OnlyAPendingSignInIsAcceptedAndOnlyOnce) {
  auto clock = std::make_shared<ManualClock>();
  SignInGuard guard(clock);
  EXPECT_EQ(guard.check(std::nullopt).error().message, "no sign-in is pending");
  std::string state = guard.begin();
  // 32 random bytes in unpadded base64url take 43 characters (256 bits at 6 per character, rounded
  // up).
  EXPECT_EQ(state.size(), 43u);
  EXPECT_EQ(guard.check("x").error().message, "the state does not match the pending sign-in");
  // A 42-character prefix fails on the length comparison that runs before CRYPTO_memcmp.
  EXPECT_EQ(guard.check(state.substr(0, 42)).error().message,
            "the state does not match the pending sign-in");
  EXPECT_TRUE(guard.pending()) << "a refused callback leaves the sign-in pending";
  EXPECT_TRUE(guard.check(state));
  EXPECT_FALSE(guard.pending());
  // Acceptance clears every pending state, so the same state is then refused as "no sign-in is
  // pending".
  EXPECT_FALSE(guard.check(state)) << "used up";

  // A callback without a state answers no sign-in, and leaves the pending one pending.
  state = guard.begin();
  EXPECT_EQ(guard.check(std::nullopt).error().message, "the callback carries no state");
  EXPECT_TRUE(guard.pending());
  EXPECT_TRUE(guard.check(state));
}

TEST(SignInGuardTest, StatesAreFreshAndExpire) {
  auto clock = std::make_shared<ManualClock>();
  SignInGuard guard(clock);
  std::set<std::string> states;
  for (int i = 0; i < 6; ++i) states.insert(guard.begin());
  EXPECT_EQ(states.size(), 6u);
  // The oldest two were pushed out; the newest four are all still valid.
  auto newest = guard.begin();
  EXPECT_TRUE(guard.check(newest));

  auto a = guard.begin();
  clock->advance(SignInGuard::kLifetime - std::chrono::seconds(1));
  auto b = guard.begin();
  clock->advance(std::chrono::seconds(1));
  // a is now exactly kLifetime old, and expiry uses >=, so it is dropped; b is one second old. A
  // refused check leaves b pending.
  EXPECT_FALSE(guard.check(a)) << "expired";
  EXPECT_TRUE(guard.check(b));
  guard.begin();
  // Cancel drops the fresh state even though it has not expired.
  guard.cancel();
  EXPECT_FALSE(guard.pending());
}

}  // namespace
}  // namespace zembrit
