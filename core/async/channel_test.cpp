#include "async/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/cancellation_token.h"
#include "async/test_threads.h"

namespace zembrit::async {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Channel, CapacityOf32HoldsTheThirtyThirdSend) {
  Loop producers(2), consumer(1);
  auto [tx, rx] = channel<int>(32);
  std::atomic<int> sent{0};
  auto producing = producers.spawn([](Sender<int> tx, std::atomic<int>& sent) -> asio::awaitable<void> {
    for (int i = 0; i < 33; ++i) {
      auto ok = co_await tx.send(i);
      EXPECT_TRUE(ok);
      ++sent;
    }
  }(tx, sent));
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; }));
  EXPECT_EQ(sent, 32);  // the 33rd waits for room
  EXPECT_EQ(rx.size(), 32u);
  auto t = tx.try_send(99);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().error, TrySendError::Full);
  EXPECT_EQ(t.error().value, 99);

  auto first = consumer.spawn(rx.receive());
  ASSERT_TRUE(ready(first));
  EXPECT_EQ(first.get(), 0);
  ASSERT_TRUE(ready(producing));
  EXPECT_EQ(sent, 33);
  for (int i = 1; i < 33; ++i) {
    auto v = rx.try_receive();
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(*v, i);
  }
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Empty);
}

TEST(Channel, ManyProducersOnAPoolOneConsumerOnAnotherContext) {
  Loop pool(3), job_thread(1);
  auto [tx, rx] = channel<std::pair<int, int>>(32);
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::future<void>> producing;
  for (int p = 0; p < kProducers; ++p)
    producing.push_back(pool.spawn([](Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await tx.send({p, i}));
    }(tx, p)));
  tx = Sender<std::pair<int, int>>();  // only the producers hold senders now

  auto consuming = job_thread.spawn([](Receiver<std::pair<int, int>>& rx) -> asio::awaitable<int> {
    std::map<int, int> next;
    int total = 0;
    while (auto item = co_await rx.receive()) {
      EXPECT_EQ(item->second, next[item->first]++) << "producer " << item->first;
      ++total;
    }
    co_return total;
  }(rx));
  ASSERT_TRUE(ready(consuming, 20s));
  EXPECT_EQ(consuming.get(), kProducers * kEach);  // and then nullopt: every sender gone
  for (auto& f : producing) f.get();
}

TEST(Channel, CloseRefusesSendsButKeepsBufferedValues) {
  auto [tx, rx] = channel<std::string>(4);
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(tx.try_send("b"));
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto refused = tx.try_send("c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, TrySendError::Closed);
  EXPECT_EQ(refused.error().message(), "channel closed");
  EXPECT_EQ(refused.error().value, "c");

  Loop loop;
  auto sent = loop.spawn(tx.send("d"));
  ASSERT_TRUE(ready(sent));
  auto result = sent.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "channel closed");

  EXPECT_EQ(rx.try_receive().value(), "a");
  auto b = loop.spawn(rx.receive());
  ASSERT_TRUE(ready(b));
  EXPECT_EQ(b.get(), "b");
  auto end = loop.spawn(rx.receive());
  ASSERT_TRUE(ready(end));
  EXPECT_EQ(end.get(), std::nullopt);
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Closed);
}

TEST(Channel, WaitingSenderFailsWhenTheReceiverGoes) {
  Loop loop;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  auto waiting = loop.spawn(tx.send(2));
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; }));
  { auto gone = std::move(rx); }
  ASSERT_TRUE(ready(waiting));
  auto result = waiting.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "channel closed");
}

TEST(Channel, LastSenderGoneWakesAWaitingReceiver) {
  Loop loop;
  auto [tx, rx] = channel<int>(2);
  auto waiting = loop.spawn(rx.receive());
  ASSERT_TRUE(eventually([&] { return rx.waiting_receivers() == 1; }));
  auto copy = tx;
  tx = Sender<int>();
  EXPECT_EQ(rx.waiting_receivers(), 1u);  // a copy still lives
  EXPECT_FALSE(ready(waiting, 0ms));
  copy = Sender<int>();
  ASSERT_TRUE(ready(waiting));
  EXPECT_EQ(waiting.get(), std::nullopt);
}

TEST(Channel, CancelledReceiveLosesNoValue) {
  Loop loop;
  auto [tx, rx] = channel<int>(2);
  CancellationToken stop;
  auto cut = loop.spawn([](Receiver<int>& rx, CancellationToken stop) -> asio::awaitable<bool> {
    auto r = co_await (rx.receive() || stop.cancelled());
    co_return r.index() == 1;
  }(rx, stop));
  ASSERT_TRUE(eventually([&] { return rx.waiting_receivers() == 1 && stop.waiting() == 1; }));
  stop.cancel();
  ASSERT_TRUE(ready(cut));
  EXPECT_TRUE(cut.get());  // the cancellation won
  EXPECT_EQ(rx.waiting_receivers(), 0u);
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_EQ(rx.try_receive().value(), 7);
}

// Destroying an io_context destroys the tasks still waiting in it. A task that holds the only
// sender and waits on a timer ends the receive of a task that owns the receiver; once the strands
// are shut down, that completion destroys the receiving task where it is posted, and its receiver
// leaves the channel. Neither may wait for the channel's lock held by the other.
TEST(Channel, DestroyingTheContextWithTasksWaitingOnBothEnds) {
  auto finished = std::make_shared<std::promise<void>>();
  auto destroyed = finished->get_future();
  // A thread of its own: on a deadlock it stays stuck and the test still ends.
  std::thread([finished] {
    auto io = std::make_unique<asio::io_context>();
    // The timer service exists before the strands, so it is shut down after them.
    asio::steady_timer first(*io);
    auto [tx, rx] = channel<int>(1);
    std::atomic<int> waiting{0};
    async::spawn(*io, [](Receiver<int> rx, std::atomic<int>& waiting) -> asio::awaitable<void> {
      ++waiting;
      co_await rx.receive();
    }(std::move(rx), waiting), asio::detached);
    async::spawn(*io, []([[maybe_unused]] Sender<int> tx, std::atomic<int>& waiting) -> asio::awaitable<void> {
      ++waiting;
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(asio::use_awaitable);
    }(std::move(tx), waiting), asio::detached);
    while (waiting < 2) io->run_one();
    io->poll();
    io.reset();
    finished->set_value();
  }).detach();
  ASSERT_EQ(destroyed.wait_for(5s), std::future_status::ready) << "deadlock";
}

}  // namespace
}  // namespace zembrit::async
