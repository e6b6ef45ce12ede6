#include "webapp/connection_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembrit::webapp {
namespace {

// Admits connections and records which ones the table closed.
struct Table {
  ConnectionTable table;
  std::vector<std::string> closed;

  Table(std::size_t per_peer, std::size_t total, std::size_t loopback = 1)
      : table(per_peer, total, loopback) {}

  std::optional<ConnectionTable::Id> admit(const std::string& peer, const std::string& name,
                                           bool loopback = false) {
    return table.admit(peer, loopback, [this, name] { closed.push_back(name); });
  }
};

TEST(ConnectionTable, NewConnectionTakesThePlaceOfTheLongestIdle) {
  Table t(2, 3);
  auto a1 = t.admit("a", "a1");
  auto a2 = t.admit("a", "a2");
  ASSERT_TRUE(a1 && a2);
  // a1 served a request since: a2 has been idle the longest.
  ASSERT_TRUE(t.table.set_busy(*a1));
  t.table.set_idle(*a1);
  auto a3 = t.admit("a", "a3");
  ASSERT_TRUE(a3);
  EXPECT_EQ(t.closed, (std::vector<std::string>{"a2"}));
  EXPECT_FALSE(t.table.set_busy(*a2));  // closed to make room
  EXPECT_EQ(t.table.size_of("a"), 2u);

  // Beyond the total: the longest idle of anyone (a1 now), not of the new peer.
  auto b1 = t.admit("b", "b1");
  ASSERT_TRUE(b1);
  EXPECT_EQ(t.table.size(), 3u);
  auto c1 = t.admit("c", "c1");
  ASSERT_TRUE(c1);
  EXPECT_EQ(t.closed, (std::vector<std::string>{"a2", "a1"}));
  EXPECT_EQ(t.table.size(), 3u);
  EXPECT_EQ(t.table.size_of("a"), 1u);
}

// Connections serving a request stay: nothing makes room then.
TEST(ConnectionTable, BusyConnectionsStayAndTheNewOneIsRefused) {
  Table t(2, 3);
  auto a1 = t.admit("a", "a1");
  auto a2 = t.admit("a", "a2");
  for (auto id : {a1, a2}) ASSERT_TRUE(t.table.set_busy(*id) && t.table.set_serving(*id));
  EXPECT_FALSE(t.admit("a", "a3"));
  EXPECT_TRUE(t.closed.empty());
  EXPECT_EQ(t.table.size_of("a"), 2u);

  // The total is full of busy connections and the peer's own idle one: that one makes room.
  auto b1 = t.admit("b", "b1");
  ASSERT_TRUE(b1);
  ASSERT_TRUE(t.table.set_busy(*b1) && t.table.set_serving(*b1));
  EXPECT_FALSE(t.admit("c", "c1"));
  t.table.set_idle(*b1);
  EXPECT_TRUE(t.admit("b", "b2"));
  EXPECT_EQ(t.closed, (std::vector<std::string>{"b1"}));

  // Ended connections free their places.
  t.table.remove(*a1);
  t.table.remove(*a1);
  EXPECT_EQ(t.table.size(), 2u);
  EXPECT_TRUE(t.admit("a", "a4"));
  EXPECT_EQ(t.table.size(), 3u);
}

// With no idle place left, a connection still reading a body makes room: the oldest of the peer
// with the most of them, as long as that peer keeps more places than the new peer then has. Its
// own peer's never, nor a connection serving its request.
TEST(ConnectionTable, ReadingBodiesOfThePeerWithTheMostPlacesMakeRoom) {
  Table t(4, 6);
  std::vector<ConnectionTable::Id> a, b;
  for (int i = 0; i < 4; ++i) a.push_back(*t.admit("a", "a" + std::to_string(i + 1)));
  for (int i = 0; i < 2; ++i) b.push_back(*t.admit("b", "b" + std::to_string(i + 1)));
  for (auto id : a) ASSERT_TRUE(t.table.set_busy(id));
  for (auto id : b) ASSERT_TRUE(t.table.set_busy(id));
  ASSERT_TRUE(t.table.set_serving(a[0]));  // a1 serves its request: it stays
  // c (no place yet) takes the place of a2, the oldest of a's readers; again a3 (a has 3 > 2).
  for (const char* name : {"c1", "c2"}) {
    auto c = t.admit("c", name);
    ASSERT_TRUE(c && t.table.set_busy(*c) && t.table.set_serving(*c));
  }
  EXPECT_EQ(t.closed, (std::vector<std::string>{"a2", "a3"}));
  EXPECT_FALSE(t.table.set_busy(a[1]));  // closed to make room
  // a, b and c have 2 each now: a third of c's would leave it more than the others.
  EXPECT_FALSE(t.admit("c", "c3"));
  // A peer's own readers never make room for it beyond the total.
  EXPECT_FALSE(t.admit("a", "a5"));
  // d has none: a and b have as many places, b the more readers: its oldest reader goes.
  ASSERT_TRUE(t.admit("d", "d1"));
  EXPECT_EQ(t.closed, (std::vector<std::string>{"a2", "a3", "b1"}));
  EXPECT_EQ(t.table.size(), 6u);
}

// Loopback peers have places of their own, outside the total of the others: neither pool takes
// the places of the other, whether its connections are busy or idle.
TEST(ConnectionTable, LoopbackPeersKeepTheirOwnPlaces) {
  Table t(2, 2, 2);
  auto r1 = t.admit("10.0.0.1", "r1");
  auto r2 = t.admit("10.0.0.2", "r2");
  ASSERT_TRUE(r1 && r2);
  ASSERT_TRUE(t.table.set_busy(*r1));
  ASSERT_TRUE(t.table.set_busy(*r2));
  EXPECT_FALSE(t.admit("10.0.0.3", "r3"));  // the others' places are all busy
  auto l1 = t.admit("127.0.0.1", "l1", true);
  auto l2 = t.admit("127.0.0.2", "l2", true);
  ASSERT_TRUE(l1 && l2);
  EXPECT_EQ(t.table.size(), 4u);
  // Loopback beyond its own places: its longest idle goes, never a connection of the others.
  t.table.set_idle(*r2);
  auto l3 = t.admit("127.0.0.3", "l3", true);
  ASSERT_TRUE(l3);
  EXPECT_EQ(t.closed, (std::vector<std::string>{"l1"}));
  // The others beyond theirs: their own idle one goes, not the idle loopback ones.
  auto r4 = t.admit("10.0.0.4", "r4");
  ASSERT_TRUE(r4);
  EXPECT_EQ(t.closed, (std::vector<std::string>{"l1", "r2"}));
  ASSERT_TRUE(t.table.set_busy(*r4));
  EXPECT_FALSE(t.admit("10.0.0.5", "r5"));
  EXPECT_EQ(t.table.size(), 4u);
  EXPECT_EQ(t.table.idle_size(), 2u);  // l2, l3
}

}  // namespace
}  // namespace zembrit::webapp
