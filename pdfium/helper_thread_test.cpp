// The library's helper thread: a task runs once or not at all, one at a time.
#include "helper_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/eventually.h"

namespace {

using fpdf::HelperThread;

// A task that holds the helper until released.
struct Held {
  std::atomic<bool> started{false};
  std::atomic<bool> released{false};
  std::atomic<int> runs{0};
  static void run(void* arg) {
    auto* self = static_cast<Held*>(arg);
    self->started = true;
    while (!self->released) std::this_thread::yield();
    ++self->runs;
  }
};

void count(void* arg) { ++*static_cast<std::atomic<int>*>(arg); }

TEST(HelperThreadTest, ATaskRunsOnceOrIsWithdrawnAndABusyHelperRefusesMore) {
  HelperThread helper;
  Held held;
  HelperThread::Task first{Held::run, &held};
  ASSERT_TRUE(helper.offer(&first));
  ASSERT_TRUE(zembrit::testing::eventually([&] { return held.started.load(); }));
  // While the helper works, another caller does its work alone.
  std::atomic<int> other_runs{0};
  HelperThread::Task other{count, &other_runs};
  EXPECT_FALSE(helper.offer(&other));
  held.released = true;
  helper.finish(&first);  // waits for the task that began
  EXPECT_EQ(held.runs, 1);
  EXPECT_EQ(other_runs, 0);

  // Finished at once, a task has run whole or not at all; either way the helper is free again.
  for (int i = 0; i < 100; ++i) {
    std::atomic<int> runs{0};
    HelperThread::Task task{count, &runs};
    ASSERT_TRUE(helper.offer(&task)) << i;
    helper.finish(&task);
    EXPECT_LE(runs, 1) << i;
  }
}

}  // namespace
