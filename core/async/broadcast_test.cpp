/*
 * Tests a broadcast channel whose fixed ring of slots is shared by every subscriber, where a
 * sender overwrites the oldest slot when the ring is full. A receiver that fell behind first gets
 * a Lagged error counting the values it lost, then goes on from the oldest value still held. The
 * tests cover lag counting, readers on separate loops, late subscribers, sending with no
 * receivers, cross-thread wakeups, dropping a receiver and cancelling a receive.
 */
#include "async/broadcast.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/cancellation_token.h"
#include "async/test_threads.h"

namespace zembrit::async {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Broadcast, SeventeenEventsBehindASixteenSlotRingLagByOne) {
  auto [tx, keep] = broadcast<int>(16);
  auto rx = tx.subscribe();
  for (int i = 1; i <= 17; ++i) ASSERT_TRUE(tx.send(i));

  Loop loop;
  auto lagged = loop.spawn(rx.receive());
  ASSERT_TRUE(ready(lagged));
  auto first = lagged.get();
  // The seventeenth send overwrote value 1, so the first receive reports the lag instead of a
  // value.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), (ReceiveError{ReceiveError::Lagged, 1}));
  EXPECT_EQ(first.error().message(), "channel lagged by 1");
  for (int want = 2; want <= 17; ++want) {
    auto got = rx.try_receive();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);  // goes on with the oldest value still held
  }
  EXPECT_EQ(rx.try_receive().error().kind, ReceiveError::Empty);
}

TEST(Broadcast, LagCountsEveryOverwrittenValue) {
  auto [tx, rx] = broadcast<int>(4);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i));
  // With 4 slots, sends 0 to 9 leave only 6 to 9 in the ring, so values 0 to 5 were overwritten: 6
  // missed.
  EXPECT_EQ(rx.try_receive().error(), (ReceiveError{ReceiveError::Lagged, 6}));
  EXPECT_EQ(rx.try_receive().value(), 6);
}

struct Seen {
  std::vector<int> values;
  std::uint64_t missed = 0;
};

// Reads until Closed, adding each Lagged count to missed, so values plus missed can be checked
// against the number sent.
asio::awaitable<Seen> read_until_closed(BroadcastReceiver<int> rx) {
  Seen seen;
  while (true) {
    auto got = co_await rx.receive();
    if (got) {
      seen.values.push_back(*got);
    } else if (got.error().kind == ReceiveError::Lagged) {
      seen.missed += got.error().missed;
    } else {
      EXPECT_EQ(got.error().kind, ReceiveError::Closed);
      co_return seen;
    }
  }
}

TEST(Broadcast, ReceiversOnOtherThreadsSeeEveryValueInOrderOrAreToldWhatTheyMissed) {
  auto [tx, first] = broadcast<int>(16);
  Loop a, b, c;
  auto ra = a.spawn(read_until_closed(tx.subscribe()));
  auto rb = b.spawn(read_until_closed(tx.subscribe()));
  auto rc = c.spawn(read_until_closed(std::move(first)));
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.send(i));
  tx = BroadcastSender<int>();  // closed once the readers have drained the ring
  for (auto* f : {&ra, &rb, &rc}) {
    ASSERT_TRUE(ready(*f));
    auto seen = f->get();
    // No value may be silently dropped: each one is either received or counted in a lag.
    EXPECT_EQ(seen.values.size() + seen.missed, std::size_t{kCount});
    EXPECT_TRUE(std::is_sorted(seen.values.begin(), seen.values.end()));
    EXPECT_TRUE(std::adjacent_find(seen.values.begin(), seen.values.end()) == seen.values.end());
    ASSERT_FALSE(seen.values.empty());
    // The newest value is never overwritten before the close, so every reader ends on it.
    EXPECT_EQ(seen.values.back(), kCount - 1);
  }
}

TEST(Broadcast, SubscriberSeesOnlyLaterValues) {
  auto [tx, rx] = broadcast<std::string>(16);
  ASSERT_TRUE(tx.send("before"));
  auto late = tx.subscribe();
  // Two receivers are subscribed here, rx and late, and the send reports 2.
  EXPECT_EQ(tx.send("after").value(), 2u);
  EXPECT_EQ(late.try_receive().value(), "after");
  EXPECT_EQ(rx.try_receive().value(), "before");
  EXPECT_EQ(rx.try_receive().value(), "after");
}

TEST(Broadcast, SendWithoutReceiversIsChannelClosed) {
  auto [tx, rx] = broadcast<int>(16);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto sent = tx.send(1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "channel closed");
}

TEST(Broadcast, WaitingReceiverWakesOnSendFromAnotherThread) {
  auto [tx, rx] = broadcast<int>(16);
  Loop loop;
  auto waiting = loop.spawn(rx.receive());
  // Waiting until the receive is suspended makes the send from the other thread wake it, rather
  // than leave a value that the receive would find at once.
  ASSERT_TRUE(eventually([&] { return tx.waiting_receives() == 1; }));
  std::thread([tx = tx] { (void)tx.send(42); }).join();
  ASSERT_TRUE(ready(waiting));
  EXPECT_EQ(waiting.get().value(), 42);
}

TEST(Broadcast, DroppingAReceiverEndsItsWaitingReceiveWithClosed) {
  auto [tx, rx] = broadcast<int>(16);
  Loop loop;
  auto waiting = loop.spawn(rx.receive());
  ASSERT_TRUE(eventually([&] { return tx.waiting_receives() == 1; }));
  std::thread([&rx] { rx = BroadcastReceiver<int>(); }).join();
  ASSERT_TRUE(ready(waiting));
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ReceiveError::Closed);
}

TEST(Broadcast, CancelledReceiveKeepsItsPlace) {
  auto [tx, rx] = broadcast<int>(16);
  Loop loop;
  CancellationToken stop;
  auto cut = loop.spawn([](BroadcastReceiver<int>& rx, CancellationToken stop) -> asio::awaitable<bool> {
    // The || operator races the receive against the token; index 1 means the cancellation finished
    // first and the receive was aborted.
    auto r = co_await (rx.receive() || stop.cancelled());
    co_return r.index() == 1;
  }(rx, stop));
  ASSERT_TRUE(eventually([&] { return tx.waiting_receives() == 1 && stop.waiting() == 1; }));
  stop.cancel();
  ASSERT_TRUE(ready(cut));
  EXPECT_TRUE(cut.get());
  // The aborted receive is taken off the waiters, and the value sent next is still there for
  // try_receive, so the receiver kept its place.
  EXPECT_EQ(tx.waiting_receives(), 0u);
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(rx.try_receive().value(), 5);
}

}  // namespace
}  // namespace zembrit::async
