#include "webapp/peer_turns.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace zembrit::webapp {
namespace {

// One operation of an address at a time, the others of that address in the order they came;
// another address never waits behind them; beyond the waiting bound an address is refused.
TEST(PeerTurns, EachAddressWaitsInALineOfItsOwn) {
  boost::asio::io_context io;
  PeerTurns turns;
  auto take = [&](std::string peer, std::size_t max_waiting = PeerTurns::kMaxWaiting) {
    return boost::asio::co_spawn(io, turns.take(std::move(peer), max_waiting), boost::asio::use_future);
  };
  auto settle = [&] {
    io.restart();
    io.poll();
  };
  auto first = take("192.0.2.7");
  settle();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  PeerTurns::Turn running = first.get();
  ASSERT_TRUE(running);

  auto second = take("192.0.2.7");
  auto third = take("192.0.2.7");
  auto other = take("198.51.100.1");
  settle();
  EXPECT_EQ(turns.count("192.0.2.7"), 3u);
  EXPECT_NE(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_EQ(other.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(other.get());

  // Two wait already: a bound of two waiting refuses the next one at once.
  auto refused = take("192.0.2.7", 2);
  settle();
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(refused.get());

  running.reset();
  settle();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_NE(third.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  running = second.get();
  running.reset();
  settle();
  ASSERT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  third.get().reset();
  EXPECT_EQ(turns.count("192.0.2.7"), 0u);
  EXPECT_EQ(turns.count("198.51.100.1"), 0u);
}

}  // namespace
}  // namespace zembrit::webapp
