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

  Table(std::size_t per_peer, std::size_t total) : table(per_peer, total) {}

  std::optional<ConnectionTable::Id> admit(const std::string& peer, const std::string& name) {
    return table.admit(peer, [this, name] { closed.push_back(name); });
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

TEST(ConnectionTable, BusyConnectionsStayAndTheNewOneIsRefused) {
  Table t(2, 3);
  auto a1 = t.admit("a", "a1");
  auto a2 = t.admit("a", "a2");
  ASSERT_TRUE(t.table.set_busy(*a1));
  ASSERT_TRUE(t.table.set_busy(*a2));
  EXPECT_FALSE(t.admit("a", "a3"));
  EXPECT_TRUE(t.closed.empty());
  EXPECT_EQ(t.table.size_of("a"), 2u);

  // The total is full of busy connections and the peer's own idle one: that one makes room.
  auto b1 = t.admit("b", "b1");
  ASSERT_TRUE(b1);
  ASSERT_TRUE(t.table.set_busy(*b1));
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

}  // namespace
}  // namespace zembrit::webapp
