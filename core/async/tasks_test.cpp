// Starting tasks on strands, blocking work on the pool, and waits on a hand-moved clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "async/cancellation_token.h"
#include "async/sleep.h"
#include "async/spawn.h"
#include "async/test_threads.h"

namespace zembrit::async {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;
using Strand = asio::strand<asio::any_io_executor>;

TEST(Spawn, EveryTaskGetsAStrandOfItsOwnAndChildrenDoNotNest) {
  Loop pool(4);
  auto checked = pool.spawn([]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    const auto* mine = ex.target<Strand>();
    if (!mine || !mine->running_in_this_thread()) co_return 1;
    auto child = co_await spawn(ex, []() -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      const auto* s = ex.target<Strand>();
      // A strand of the io_context itself, not a strand of the parent's strand.
      co_return s && s->running_in_this_thread() && !s->get_inner_executor().target<Strand>();
    }(), asio::use_awaitable);
    co_return child ? 0 : 2;
  }());
  ASSERT_TRUE(ready(checked));
  EXPECT_EQ(checked.get(), 0);
}

// A connection's tasks run on the strand of its socket: what is posted to that strand (a close
// from elsewhere) never runs beside them.
TEST(Spawn, SpawnOnRunsTheTaskOnTheStrandItIsGiven) {
  Loop pool(4);
  const auto strand = asio::make_strand(pool.io());
  auto on_strand = [](asio::strand<asio::io_context::executor_type> strand) -> asio::awaitable<bool> {
    co_return strand.running_in_this_thread();
  };
  auto on_it = spawn_on(strand, on_strand(strand), asio::use_future);
  ASSERT_TRUE(ready(on_it));
  EXPECT_TRUE(on_it.get());
  auto elsewhere = spawn(strand, on_strand(strand), asio::use_future);
  ASSERT_TRUE(ready(elsewhere));
  EXPECT_FALSE(elsewhere.get()) << "spawn gives the task a strand of its own";
}

TEST(RunBlocking, RunsOffTheIoThreadAndResumesOnTheCallersStrand) {
  Loop loop(2);
  auto result = loop.spawn([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    const auto io_thread = std::this_thread::get_id();
    auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    co_await run_blocking([] {});  // void
    co_return worker != io_thread && ex.target<Strand>()->running_in_this_thread();
  }());
  ASSERT_TRUE(ready(result));
  EXPECT_TRUE(result.get());
}

TEST(RunBlocking, ExceptionsReachTheTaskAndCallsRunInParallel) {
  Loop loop;
  auto thrown = loop.spawn([]() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("database is locked"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }());
  ASSERT_TRUE(ready(thrown));
  EXPECT_EQ(thrown.get(), "database is locked");

  // Two calls that each wait for the other finish only when both run at once.
  std::atomic<int> arrived{0};
  auto meet = [](std::atomic<int>& arrived) -> asio::awaitable<bool> {
    co_return co_await run_blocking([&arrived] {
      ++arrived;
      return eventually([&] { return arrived == 2; });
    });
  };
  auto a = loop.spawn(meet(arrived));
  auto b = loop.spawn(meet(arrived));
  ASSERT_TRUE(ready(a) && ready(b));
  EXPECT_TRUE(a.get() && b.get());
  EXPECT_GE(blocking_pool_size(), 2u);
}

// A loop may end as soon as its task has the blocking call's result: the pool thread that posted
// it must be done with the io_context by then. Repeated, since the post and the end race.
TEST(RunBlocking, ALoopEndsRightAfterItsResult) {
  for (int round = 0; round < 300; ++round) {
    Loop loop;
    auto got = loop.spawn([]() -> asio::awaitable<int> { co_return co_await run_blocking([] { return 7; }); }());
    ASSERT_TRUE(ready(got));
    ASSERT_EQ(got.get(), 7);
  }
}

// A loop that is stopped, not run out of work (a server's connection loops), is destroyed once
// its blocking calls are done with it: a call still running when the loop stops is waited for,
// and one whose result the task already has may still be posting it. Repeated, since the post
// and the stop race.
TEST(RunBlocking, AStoppedLoopIsDestroyedOnlyOnceItsBlockingCallsAreDone) {
  std::promise<void> let_go;
  auto released = let_go.get_future().share();
  {
    auto io = std::make_unique<asio::io_context>(1);
    std::atomic<bool> started = false;
    async::spawn(*io, [&]() -> asio::awaitable<void> {
      co_await run_blocking([&] {
        started = true;
        released.wait();
      });
    }(), asio::detached);
    std::thread runner([&] { io->run(); });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    io->stop();
    runner.join();
    EXPECT_FALSE(wait_blocking_calls(*io, std::chrono::steady_clock::now() + 50ms));
    let_go.set_value();
    EXPECT_TRUE(wait_blocking_calls(*io, std::chrono::steady_clock::now() + zembrit::testing::kPatience));
  }
  for (int round = 0; round < 300; ++round) {
    auto io = std::make_unique<asio::io_context>(1);
    auto work = asio::make_work_guard(*io);
    std::promise<int> result;
    auto got = result.get_future();
    async::spawn(*io, [&]() -> asio::awaitable<void> { result.set_value(co_await run_blocking([] { return 7; })); }(),
                 asio::detached);
    std::thread runner([&] { io->run(); });
    ASSERT_TRUE(ready(got));
    ASSERT_EQ(got.get(), 7);
    io->stop();
    runner.join();
    work.reset();
    ASSERT_TRUE(wait_blocking_calls(*io, std::chrono::steady_clock::now() + zembrit::testing::kPatience));
  }
}

TEST(Sleep, ManualClockAdvanceEndsTheWaitAtItsDeadline) {
  auto clock = std::make_shared<ManualClock>();
  Loop loop(2);
  auto woke = loop.spawn(sleep_for(*clock, 30s));
  ASSERT_TRUE(eventually([&] { return clock->pending_timers() == 1; }));
  clock->advance(29s);  // runs the timers that fall due before it returns: this one stays
  EXPECT_EQ(clock->pending_timers(), 1u);
  EXPECT_FALSE(ready(woke, 0ms));
  clock->advance(1s);
  ASSERT_TRUE(ready(woke));
  EXPECT_EQ(clock->pending_timers(), 0u);

  auto at_once = loop.spawn(sleep_for(*clock, 0s));
  ASSERT_TRUE(ready(at_once));
}

TEST(Sleep, CancelledWaitWithdrawsItsTimer) {
  auto clock = std::make_shared<ManualClock>();
  CancellationToken quit;
  Loop loop(2);
  auto waited = loop.spawn([](const Clock& clock, CancellationToken quit) -> asio::awaitable<bool> {
    auto r = co_await (sleep_for(clock, 1h) || quit.cancelled());
    co_return r.index() == 1;
  }(*clock, quit));
  ASSERT_TRUE(eventually([&] { return clock->pending_timers() == 1; }));
  quit.cancel();
  ASSERT_TRUE(ready(waited));
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(clock->pending_timers(), 0u);
  clock->advance(2h);  // nothing left to wake
}

TEST(Sleep, SystemClockWaitsInRealTime) {
  Loop loop;
  const auto start = std::chrono::steady_clock::now();
  auto woke = loop.spawn(sleep_for(*Clock::system(), 20ms));
  ASSERT_TRUE(ready(woke));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace zembrit::async
