/*
 * Checks the paper size table: thirteen rows in identifier order with sizes in tenths of a
 * millimetre, lookup that returns copies and finds nothing outside 1 to 13, and that threads using
 * the table first at the same time each see every row.
 */
#include "winprint/paper_size.h"

#include <gtest/gtest.h>

#include <thread>

namespace zembrit::winprint {
namespace {

TEST(PaperSizeTest, TableHoldsTheThirteenRowsInOrder) {
  const struct {
    const char* name;
    std::uint32_t width, height;
  } expected[] = {
      {"Letter", 2159, 2794},    {"Letter Small", 2159, 2794}, {"Tabloid", 2794, 4318},
      {"Ledger", 4318, 2794},    {"Legal", 2159, 3556},        {"Statement", 1397, 2159},
      {"Executive", 1842, 2667}, {"A3", 2970, 4200},           {"A4", 2100, 2970},
      {"A4 Small", 2100, 2970},  {"A5", 1480, 2100},           {"B4", 2500, 3530},
      {"B5", 1760, 2500},
  };
  const auto& table = paper_sizes();
  ASSERT_EQ(table.size(), 13u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, expected[i].name);
    EXPECT_EQ(table[i].width, expected[i].width) << expected[i].name;
    EXPECT_EQ(table[i].height, expected[i].height) << expected[i].name;
    // Row i holds identifier i + 1, so the position alone gives the identifier.
    EXPECT_EQ(table[i].id, i + 1) << expected[i].name;
    EXPECT_FALSE(table[i].extra_text.has_value());
    EXPECT_EQ(table[i].extra_flag, 0);
  }
}

TEST(PaperSizeTest, LookupByIdentifier) {
  const auto a4 = paper_size_by_id(9);
  ASSERT_TRUE(a4);
  EXPECT_EQ(*a4, (PaperSize{"A4", std::nullopt, 2100, 2970, 9, 0}));
  // Identifiers just outside 1 to 13 and far past it find nothing.
  for (std::uint16_t id : {0, 14, 256, 65535}) EXPECT_FALSE(paper_size_by_id(id)) << id;
  // Callers get a copy.
  auto copy = paper_size_by_id(1);
  // Changing the returned copy must leave the shared table untouched.
  copy->name = "changed";
  EXPECT_EQ(paper_size_by_id(1)->name, "Letter");
}

TEST(PaperSizeTest, ConcurrentFirstUseSeesTheWholeTable) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> found(8);
  for (std::size_t i = 0; i < found.size(); ++i) {
    // Each thread adds only to its own slot of found, so no lock is needed.
    threads.emplace_back([&, i] {
      // Every thread looks up all 13 identifiers, so each count must reach 13.
      for (std::uint16_t id = 1; id <= 13; ++id) found[i] += paper_size_by_id(id).has_value();
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t n : found) EXPECT_EQ(n, 13u);
}

}  // namespace
}  // namespace zembrit::winprint
