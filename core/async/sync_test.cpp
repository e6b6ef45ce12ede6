// Async mutex, notify flag and cancellation token, with tasks on several threads.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/cancellation_token.h"
#include "async/channel.h"
#include "async/mutex.h"
#include "async/notify_flag.h"
#include "async/rw_lock.h"
#include "async/test_threads.h"

namespace zembrit::async {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

// Three workers on two loops each add one fifty times, sleeping while they hold the lock; any
// overlap sets overlapped, and a lost update would leave the counter short of 3 × 50 = 150.
TEST(AsyncMutex, HeldAcrossAwaitsExcludesTasksOnOtherThreads) {
  Mutex<int> counter{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto worker = [](Mutex<int>& m, std::atomic<int>& inside,
                   std::atomic<bool>& overlapped) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto guard = co_await m.lock();
      // A non-zero previous count means another task was between lock and release too.
      if (inside.fetch_add(1) != 0) overlapped = true;
      int seen = *guard;
      co_await sleep_for(std::chrono::milliseconds(i % 2));  // suspended while holding the lock
      *guard = seen + 1;
      inside.fetch_sub(1);
    }
  };
  Loop pool(2), other(1);
  auto a = pool.spawn(worker(counter, inside, overlapped));
  auto b = pool.spawn(worker(counter, inside, overlapped));
  auto c = other.spawn(worker(counter, inside, overlapped));
  for (auto* f : {&a, &b, &c}) ASSERT_TRUE(ready(*f, 20s));
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(*counter.try_lock().value(), 150);
}

// The main thread holds the lock while three tasks queue one after another; on release each gets
// it in turn and records 0, 1, 2.
TEST(AsyncMutex, WaitersGetTheLockInOrder) {
  Mutex<std::vector<int>> order;
  auto held = order.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(order.try_lock());
  Loop loop;
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(loop.spawn([](Mutex<std::vector<int>>& m, int i) -> asio::awaitable<void> {
      auto g = co_await m.lock();
      g->push_back(i);
    }(order, i)));
    // This waiter queues up before the next.
    ASSERT_TRUE(eventually([&] { return order.waiting() == static_cast<std::size_t>(i) + 1; }));
  }
  // Hands the lock to waiter 0; each waiter's guard passes it on when its coroutine ends.
  held->unlock();
  for (auto& f : waiting) ASSERT_TRUE(ready(f));
  auto g = order.blocking_lock();
  EXPECT_EQ(*g, (std::vector<int>{0, 1, 2}));
}

// Two slots among five tasks on several threads: never more than two inside, and the ones that
// wait get in in the order they asked, one as each holder leaves.
TEST(Slots, AtMostTheCountHoldAndWaitersGoInOrder) {
  Slots slots{2};
  std::atomic<int> inside{0}, most{0};
  Mutex<std::vector<int>> order;
  std::atomic<int> released{0};  // tasks below this number leave
  Loop pool(3);
  std::vector<std::future<void>> tasks;
  auto entered = [&] { return order.blocking_lock()->size(); };
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(pool.spawn([](Slots& slots, std::atomic<int>& inside, std::atomic<int>& most,
                                  Mutex<std::vector<int>>& order, std::atomic<int>& released,
                                  int i) -> asio::awaitable<void> {
      auto slot = co_await slots.take();
      const int now = inside.fetch_add(1) + 1;
      // Raises most to now unless it already holds more; compare_exchange_weak reloads seen on
      // failure and the loop retries.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      (co_await order.lock())->push_back(i);
      while (released.load() <= i) co_await sleep_for(std::chrono::milliseconds(1));
      inside.fetch_sub(1);
    }(slots, inside, most, order, released, i)));
    // Each task is in or waits before the next one asks.
    ASSERT_TRUE(eventually([&] { return entered() + slots.waiting() == static_cast<std::size_t>(i) + 1; }));
  }
  // After five asks, tasks 0 and 1 are inside and 2, 3 and 4 wait.
  EXPECT_EQ(entered(), 2u);
  EXPECT_EQ(slots.waiting(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Releasing tasks 0, 1, 2 in turn lets 2, 3, 4 in one at a time, so entered reads 3, 4, then
    // 5.
    released = i + 1;
    ASSERT_TRUE(eventually([&] { return entered() == static_cast<std::size_t>(i) + 3; }));
  }
  released = 5;
  for (auto& f : tasks) ASSERT_TRUE(ready(f, 20s));
  // The largest number of tasks inside at once.
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(*order.blocking_lock(), (std::vector<int>{0, 1, 2, 3, 4}));
}

// A plain thread's blocking_lock queues behind a coroutine holder and returns only after that
// holder lets go.
TEST(AsyncMutex, BlockingLockWaitsForAnAsyncHolder) {
  Mutex<> gate;
  Loop loop;
  NotifyFlag release{false};
  std::atomic<bool> released{false};
  auto holder = loop.spawn([](Mutex<>& m, NotifyFlag release,
                              std::atomic<bool>& released) -> asio::awaitable<void> {
    auto g = co_await m.lock();
    co_await release.wait_until_changed(false);
    released = true;
  }(gate, release, released));
  ASSERT_TRUE(eventually([&] { return gate.is_locked(); }));
  // The holder lets go only once the blocking lock below has queued behind it.
  std::thread releaser([&] {
    // The flag is set only after the blocking lock has queued, so the lock cannot have been found
    // free.
    if (eventually([&] { return gate.waiting() == 1; })) release.set(true);
  });
  auto g = gate.blocking_lock();
  // The holder stores released before its guard goes away, and the guard's unlock is what lets
  // blocking_lock return.
  EXPECT_TRUE(released);
  releaser.join();
  ASSERT_TRUE(ready(holder));
}

TEST(AsyncMutex, CancelledLockWaitLeavesTheQueue) {
  Mutex<> gate;
  auto held = gate.try_lock();
  Loop loop;
  CancellationToken stop;
  auto cut = loop.spawn([](Mutex<>& m, CancellationToken stop) -> asio::awaitable<bool> {
    // The awaitable || operator cancels the branch that does not finish first; index 1 means the
    // token won.
    auto r = co_await (m.lock() || stop.cancelled());
    co_return r.index() == 1;
  }(gate, stop));
  // Both waits are queued before the cancel, so the lock wait ends through its cancellation
  // handler.
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1 && stop.waiting() == 1; }));
  stop.cancel();
  ASSERT_TRUE(ready(cut));
  EXPECT_TRUE(cut.get());
  EXPECT_EQ(gate.waiting(), 0u);
  held->unlock();
  // With no waiter left, unlock lowers the count to zero instead of passing the lock on.
  EXPECT_FALSE(gate.is_locked());  // not handed to the cancelled waiter
}

// Waits cut short by `||` on an io_context run by four threads, while other tasks complete the
// same kinds of waits: each cancellation races a completion. Run under ThreadSanitizer by CI.
TEST(Cancellation, WaitsCutShortOnAFourThreadPool) {
  // Six racers and one toggler on four threads; each racer's wait races a zero sleep, so
  // cancellations arrive while the lock or the flag is being handed over.
  Mutex<> gate;
  NotifyFlag flag;
  CancellationToken never;
  Loop pool(4);
  std::atomic<int> timed_out{0};
  auto racer = [](Mutex<>& gate, NotifyFlag flag, CancellationToken never,
                  std::atomic<int>& timed_out) -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      // A zero sleep can win and cancel the lock wait; a lock that won is released at once so the
      // others can go on.
      auto lock = co_await (gate.lock() || sleep_for(0ms));
      if (lock.index() == 1) ++timed_out;
      if (auto* g = std::get_if<0>(&lock)) g->unlock();
      // Waits for a change from the value just read; if the toggler flips it before the wait
      // starts, the wait completes at once.
      auto changed = co_await (flag.wait_until_changed(flag.get()) || sleep_for(0ms));
      if (changed.index() == 1) ++timed_out;
      // Nothing cancels never here, so only the zero sleep can end this wait; it drives the
      // token's cancellation path.
      co_await (never.cancelled() || sleep_for(0ms));
    }
  };
  auto toggler = [](Mutex<>& gate, NotifyFlag flag) -> asio::awaitable<void> {
    for (int i = 0; i < 300; ++i) {
      auto g = co_await gate.lock();
      // Alternates under the lock: i = 0 sets true, i = 1 false.
      flag.set(i % 2 == 0);
      co_await sleep_for(0ms);
    }
  };
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 6; ++t) tasks.push_back(pool.spawn(racer(gate, flag, never, timed_out)));
  tasks.push_back(pool.spawn(toggler(gate, flag)));
  for (auto& t : tasks) ASSERT_TRUE(ready(t, 60s));
  EXPECT_GT(timed_out, 0);
  EXPECT_FALSE(gate.is_locked());
}

// Two readers hold and a writer queues; the writer then blocks readers that arrive after it.
TEST(RwLock, ReadersShareWritersExcludeAndAWaitingWriterHoldsBackNewReaders) {
  RwLock<int> value{1};
  auto r1 = value.try_read();
  auto r2 = value.try_read();
  ASSERT_TRUE(r1 && r2);  // readers share
  EXPECT_FALSE(value.try_write());

  Loop loop;
  auto writing = loop.spawn([](RwLock<int>& v) -> asio::awaitable<int> {
    auto w = co_await v.write();
    *w = 2;
    co_return *w;
  }(value));
  ASSERT_TRUE(eventually([&] { return value.waiting() == 1; }));
  EXPECT_FALSE(ready(writing, 0ms));
  // Fails because a request is queued, not because a writer holds the lock.
  EXPECT_FALSE(value.try_read());  // behind the waiting writer
  auto late_reader = loop.spawn([](RwLock<int>& v) -> asio::awaitable<int> {
    auto r = co_await v.read();
    co_return *r;
  }(value));
  ASSERT_TRUE(eventually([&] { return value.waiting() == 2; }));
  r1->unlock();
  // r2 still holds, so grant_locked stops at the writer and both requests stay queued.
  EXPECT_EQ(value.waiting(), 2u);  // one reader still holds: the writer waits on
  EXPECT_FALSE(ready(writing, 0ms));
  r2->unlock();
  ASSERT_TRUE(ready(writing));
  EXPECT_EQ(writing.get(), 2);
  ASSERT_TRUE(ready(late_reader));
  // The late reader was granted only after the writer, so it reads the written 2.
  EXPECT_EQ(late_reader.get(), 2);  // the reader came after the writer
  EXPECT_EQ(*value.blocking_read(), 2);
}

// When a queued writer is cancelled, the reader queued behind it shares the lock with the reader
// that already holds it.
TEST(RwLock, CancelledWriterLetsTheReadersBehindItIn) {
  RwLock<int> value{0};
  auto reader = value.try_read();
  Loop loop;
  // The writer gives up when told, not on a timer: under load a timer could end its wait
  // before the test has seen it queued.
  NotifyFlag give_up{false};
  auto gave_up = loop.spawn([](RwLock<int>& v, NotifyFlag give_up) -> asio::awaitable<bool> {
    auto r = co_await (v.write() || give_up.wait_until_changed(false));
    co_return r.index() == 1;
  }(value, give_up));
  // try_read failing while only a reader holds shows the writer has queued.
  ASSERT_TRUE(eventually([&] { return !value.try_read().has_value(); }));
  auto queued_reader = loop.spawn([](RwLock<int>& v) -> asio::awaitable<void> {
    auto r = co_await v.read();
  }(value));
  ASSERT_TRUE(eventually([&] { return value.waiting() == 2; }));  // the reader queued behind the writer
  give_up.set(true);
  ASSERT_TRUE(ready(gave_up));
  EXPECT_TRUE(gave_up.get());
  // Granted as soon as the writer leaves, because the remaining holder is a reader.
  ASSERT_TRUE(ready(queued_reader));  // while the first reader still holds its lock
  EXPECT_TRUE(reader->owns_lock());
}

TEST(Channel, BlockingEndsForPlainThreads) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.blocking_send(1));
  // The buffer of one already holds 1, so this send waits until the main thread receives.
  std::thread producer([tx = tx] { EXPECT_TRUE(tx.blocking_send(2)); });  // waits for room
  EXPECT_EQ(rx.blocking_receive(), 1);
  EXPECT_EQ(rx.blocking_receive(), 2);
  producer.join();
  // Replacing tx drops the last sender, since the producer's copy went with its thread, so the
  // next receive returns nullopt.
  tx = Sender<int>();
  EXPECT_EQ(rx.blocking_receive(), std::nullopt);
}

TEST(NotifyFlag, SetWakesEveryWaiterAndTheSameValueWakesNobody) {
  NotifyFlag flag;
  Loop a, b;
  auto wa = a.spawn(flag.wait_until_changed(false));
  auto wb = b.spawn(flag.wait_until_changed(false));
  // The flag is already off, so this completes at once with false.
  auto off = a.spawn(flag.wait_until_changed(true));  // already differs: at once
  ASSERT_TRUE(ready(off));
  EXPECT_FALSE(off.get());
  ASSERT_TRUE(eventually([&] { return flag.waiting() == 2; }));
  // set returns the old value: false here and on the next call.
  EXPECT_FALSE(flag.set(false));  // unchanged
  EXPECT_EQ(flag.waiting(), 2u);
  EXPECT_FALSE(ready(wa, 0ms));
  EXPECT_FALSE(flag.set(true));
  ASSERT_TRUE(ready(wa));
  ASSERT_TRUE(ready(wb));
  EXPECT_TRUE(wa.get());
  EXPECT_TRUE(wb.get());
  EXPECT_TRUE(flag.get());
}

// Copies share one core: a set through copy shows in paused, and a set on another thread wakes a
// task waiting on paused.
TEST(NotifyFlag, WaitWhileSetAndSharedCopies) {
  NotifyFlag paused;
  Loop loop;
  auto open = loop.spawn(paused.wait_while_set());
  ASSERT_TRUE(ready(open));  // off: goes on at once
  NotifyFlag copy = paused;
  copy.set(true);
  EXPECT_TRUE(paused.get());
  auto gated = loop.spawn(paused.wait_while_set());
  ASSERT_TRUE(eventually([&] { return paused.waiting() == 1; }));
  EXPECT_FALSE(ready(gated, 0ms));
  std::thread([copy] { copy.set(false); }).join();
  ASSERT_TRUE(ready(gated));
}

// Four waiters on three loops; a cancel from another thread wakes every one, and a wait started
// afterwards returns at once.
TEST(CancellationToken, CancelWakesEveryWaiterOnEveryThread) {
  CancellationToken quit;
  Loop a(2), b(1), c(1);
  std::vector<std::future<void>> waiting;
  for (auto* loop : {&a, &a, &b, &c}) waiting.push_back(loop->spawn(quit.cancelled()));
  ASSERT_TRUE(eventually([&] { return quit.waiting() == 4; }));
  EXPECT_FALSE(ready(waiting[0], 0ms));
  EXPECT_FALSE(quit.is_cancelled());
  std::thread([quit] { quit.cancel(); }).join();
  for (auto& w : waiting) ASSERT_TRUE(ready(w));
  EXPECT_TRUE(quit.is_cancelled());
  auto late = b.spawn(quit.cancelled());  // after the fact: at once
  ASSERT_TRUE(ready(late));
  quit.cancel();  // twice is harmless
}

// Cancelling one child leaves the parent alone; cancelling the parent reaches the grandchild, and
// a child made afterwards starts cancelled.
TEST(CancellationToken, ChildFollowsParentNotTheReverse) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto other = parent.child();
  other.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  Loop loop;
  auto waiting = loop.spawn(grandchild.cancelled());
  parent.cancel();
  ASSERT_TRUE(ready(waiting));
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancellationToken, TaskStopsWorkWhenCancelled) {
  CancellationToken quit;
  Loop loop;
  auto task = loop.spawn([](CancellationToken quit) -> asio::awaitable<bool> {
    auto r = co_await (sleep_for(10s) || quit.cancelled());
    // Index 1 means the cancel, not the ten-second sleep, ended the wait.
    co_return r.index() == 1;
  }(quit));
  // Waits until the task is suspended on the token, so the cancel reaches a queued wait.
  ASSERT_TRUE(eventually([&] { return quit.waiting() == 1; }));
  EXPECT_FALSE(ready(task, 0ms));
  quit.cancel();
  ASSERT_TRUE(ready(task));
  EXPECT_TRUE(task.get());
}

}  // namespace
}  // namespace zembrit::async
