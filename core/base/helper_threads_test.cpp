#include "base/helper_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/eventually.h"

namespace zembrit::helper_threads {
namespace {

std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// A gate the handed work waits at, so that the test decides when helpers are busy.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;
  std::set<std::thread::id> threads;

  void pass() {
    std::unique_lock lock(mutex);
    threads.insert(std::this_thread::get_id());
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    --waiting;
    changed.notify_all();
  }
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting == count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Work runs on other threads, never more than kMaxThreads at once: with every helper busy the
// caller is told to do it itself; once they are free again the same helpers take new work.
TEST(HelperThreads, BoundedAndReused) {
  Gate first;
  unsigned handed = 0;
  while (handed <= kMaxThreads && try_run([&first] { first.pass(); })) ++handed;
  EXPECT_EQ(handed, kMaxThreads);
  ASSERT_TRUE(first.wait_for_waiting(static_cast<int>(handed)));
  EXPECT_FALSE(try_run([] {}));
  EXPECT_EQ(first.threads.count(std::this_thread::get_id()), 0u);
  const std::size_t threads = thread_count();
  first.release();
  ASSERT_TRUE(first.wait_for_waiting(0));

  Gate second;
  // A helper counts as free only once its last work has returned: wait for them to come back.
  unsigned again = 0;
  zembrit::testing::eventually([&] {
    if (try_run([&second] { second.pass(); })) ++again;
    return again == handed;
  });
  EXPECT_EQ(again, handed);
  ASSERT_TRUE(second.wait_for_waiting(static_cast<int>(again)));
  EXPECT_EQ(thread_count(), threads);
  second.release();
  ASSERT_TRUE(second.wait_for_waiting(0));
}

// Work started beside is done by a helper when one is free; with every helper busy, by wait() on
// the caller's thread, and not at all when nobody waits for it.
TEST(HelperThreads, BesideRunsOnAHelperOrInWait) {
  // A helper just back from earlier work may not count as free yet: tried until one takes it.
  std::thread::id ran_on = std::this_thread::get_id();
  zembrit::testing::eventually([&] {
    Beside beside([&] { ran_on = std::this_thread::get_id(); });
    beside.wait();
    return ran_on != std::this_thread::get_id();
  });
  EXPECT_NE(ran_on, std::this_thread::get_id());

  Gate busy;
  unsigned held = 0;
  zembrit::testing::eventually([&] {
    if (try_run([&busy] { busy.pass(); })) ++held;
    return held == kMaxThreads;
  });
  ASSERT_EQ(held, kMaxThreads);
  ASSERT_TRUE(busy.wait_for_waiting(static_cast<int>(held)));
  bool ran = false;
  {
    Beside beside([&] {
      ran = true;
      ran_on = std::this_thread::get_id();
    });
    EXPECT_FALSE(ran);
    beside.wait();
    EXPECT_TRUE(ran);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
  }
  ran = false;
  { Beside dropped([&] { ran = true; }); }
  EXPECT_FALSE(ran);
  busy.release();
  ASSERT_TRUE(busy.wait_for_waiting(0));
}

}  // namespace
}  // namespace zembrit::helper_threads
