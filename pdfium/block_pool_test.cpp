// The memory pool behind each document's MuPDF context.
#include "block_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using fpdf::BlockPool;

constexpr std::size_t kPage = std::size_t{35} << 20;  // an A4 page at 300 dpi, 4 bytes a pixel

// A freed large block is kept instead of unmapped, and a later allocation of about its size takes
// it back; a much smaller allocation leaves it kept.
TEST(BlockPoolTest, FreedLargeBlocksAreReusedForTheNextPage) {
  BlockPool pool;
  void* first = pool.allocate(kPage);
  ASSERT_NE(first, nullptr);
  std::memset(first, 0xAB, kPage);
  pool.free(first);
  EXPECT_EQ(pool.kept_blocks(), 1u);
  // The same size, or a little smaller, gets the kept mapping back; much smaller does not.
  void* again = pool.allocate(kPage - 4096);
  EXPECT_EQ(again, first);
  EXPECT_EQ(pool.kept_blocks(), 0u);
  pool.free(again);
  // A quarter of the kept size does not take the kept block, and once freed it is kept beside it,
  // making two.
  void* small = pool.allocate(kPage / 4);
  EXPECT_NE(small, first);
  EXPECT_EQ(pool.kept_blocks(), 1u);
  pool.free(small);
  EXPECT_EQ(pool.kept_blocks(), 2u);
}

// Four more blocks than the count bound are freed, and only kDrawingBlocks of them stay kept.
TEST(BlockPoolTest, KeepsAtMostItsBoundInBlocksAndBytes) {
  BlockPool pool;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < BlockPool::kDrawingBlocks + 4; ++i) blocks.push_back(pool.allocate(BlockPool::kLargeBlock));
  for (void* b : blocks) pool.free(b);
  EXPECT_EQ(pool.kept_blocks(), BlockPool::kDrawingBlocks);

  BlockPool big;
  const std::size_t size = BlockPool::kDrawingBytes / 2;
  void* a = big.allocate(size);
  void* b = big.allocate(size);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  big.free(a);
  big.free(b);  // rounded up to whole huge pages the two are over the byte bound
  EXPECT_EQ(big.kept_blocks(), 1u);
}

// Each case writes a byte pattern, moves the block with reallocate and checks the first min(from,
// to) bytes; the cases cross kLargeBlock in both directions, so content must survive a move
// between small and large blocks.
TEST(BlockPoolTest, ReallocationKeepsTheContentAcrossSmallAndLarge) {
  BlockPool pool;
  const struct {
    const char* name;
    std::size_t from, to;
  } cases[] = {
      {"small to small", 100, 5000},
      {"small to large", 1000, 3 * BlockPool::kLargeBlock},
      {"large to larger", 2 * BlockPool::kLargeBlock, 5 * BlockPool::kLargeBlock},
      {"large to small", 3 * BlockPool::kLargeBlock, 700},
      {"large to slightly smaller", 3 * BlockPool::kLargeBlock, 3 * BlockPool::kLargeBlock - 10},
  };
  for (const auto& c : cases) {
    auto* block = static_cast<std::uint8_t*>(pool.allocate(c.from));
    ASSERT_NE(block, nullptr) << c.name;
    // Every block must be 16-byte aligned, whatever its size.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u) << c.name;
    for (std::size_t i = 0; i < c.from; ++i) block[i] = static_cast<std::uint8_t>(i * 7);
    auto* moved = static_cast<std::uint8_t*>(pool.reallocate(block, c.to));
    ASSERT_NE(moved, nullptr) << c.name;
    const std::size_t kept = std::min(c.from, c.to);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kept; ++i) wrong += moved[i] != static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(wrong, 0u) << c.name;
    std::memset(moved, 1, c.to);  // all of it is usable
    pool.free(moved);
  }
  // free accepts a null block, and reallocate of null acts as a fresh allocation.
  pool.free(nullptr);
  void* fresh = pool.reallocate(nullptr, 64);
  EXPECT_NE(fresh, nullptr);
  pool.free(fresh);
}

}  // namespace
