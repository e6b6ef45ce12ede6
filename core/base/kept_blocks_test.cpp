// Page-sized blocks kept from job to job.
#include "base/kept_blocks.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zembrit {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(KeptBlocksTest, BlocksTheNextJobDoesNotReuseGoOnceItNeedsOthers) {
  KeptBlocks blocks(4, 128 * kMiB);
  void* page = blocks.allocate(35 * kMiB);
  ASSERT_NE(page, nullptr);
  std::memset(page, 0xAB, 35 * kMiB);
  blocks.free(page);

  // The next job reuses the block of the same size.
  blocks.start_job();
  void* again = blocks.allocate(35 * kMiB);
  EXPECT_EQ(again, page);
  blocks.free(again);

  // A job that needs a much smaller block gets a new one, and the last job's block goes.
  blocks.start_job();
  void* small = blocks.allocate(8 * kMiB);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(blocks.kept_blocks(), 0u);
  blocks.free(small);
  // Within a job what it freed stays for it, whatever it asks for next.
  void* large = blocks.allocate(35 * kMiB);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(blocks.kept_blocks(), 1u);
  blocks.free(large);
  EXPECT_EQ(blocks.kept_blocks(), 2u);

  blocks.release();
  EXPECT_EQ(blocks.kept_blocks(), 0u);
  EXPECT_EQ(blocks.kept_bytes(), 0u);
  void* fresh = blocks.allocate(35 * kMiB);  // still usable after a release
  ASSERT_NE(fresh, nullptr);
  std::memset(fresh, 1, 35 * kMiB);
  blocks.free(fresh);
}

}  // namespace
}  // namespace zembrit
