#pragma once
// Waiting in tests for something another thread, process or event loop brings about.
//
//   ASSERT_TRUE(zembrit::testing::eventually([&] { return calls.count("register") == 1; }));
//   ASSERT_TRUE(zembrit::testing::eventually([&] { return panel->isVisible(); }, zembrit::testing::kPatience,
//                                   [] { QTest::qWait(10); }));  // the Qt event loop runs between checks
//
// The limit is long because a loaded machine (one core shared with a build) is slow; only a failing
// test waits it out. A test never waits to prove that something did not happen: it waits for the
// event that shows the work it expects to be idle, or it drives the manual clock.

#include <chrono>
#include <thread>

namespace zembrit::testing {

inline constexpr std::chrono::milliseconds kPatience{std::chrono::seconds(30)};

// Checks `done` until it holds, calling `pause` between checks; false when `limit` passed first.
template <class Done, class Pause>
bool eventually(Done&& done, std::chrono::milliseconds limit, Pause&& pause) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    pause();
  }
  return true;
}

// The same, sleeping a moment between checks.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = kPatience) {
  return eventually(done, limit, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
}

}  // namespace zembrit::testing
