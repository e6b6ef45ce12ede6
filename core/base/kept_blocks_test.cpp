// Page-sized blocks kept from job to job.
#include "base/kept_blocks.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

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

// Pages of [begin, begin + length) the system holds in memory for this process.
std::size_t resident_pages(const void* begin, std::size_t length) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in_core((length + page - 1) / page);
  if (::mincore(const_cast<void*>(begin), length, in_core.data()) != 0) return 0;
  std::size_t n = 0;
  for (unsigned char c : in_core) n += c & 1;
  return n;
}

TEST(KeptBlocksTest, ReleasingKeepsTheStartOfTheLastBlockResidentAndGivesBackTheRest) {
  KeptBlocks blocks(4, 128 * kMiB);
  void* other = blocks.allocate(8 * kMiB);
  void* page = blocks.allocate(25 * kMiB);
  ASSERT_TRUE(other && page);
  std::memset(other, 1, 8 * kMiB);
  std::memset(page, 1, 25 * kMiB);
  blocks.free(other);
  blocks.free(page);
  const std::size_t page_size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // 7 MiB asked for: 6 MiB, three whole huge pages, stay at the start of the block freed last.
  blocks.release(7 * kMiB);
  EXPECT_EQ(blocks.kept_blocks(), 1u);
  const auto* start = static_cast<const unsigned char*>(page) - 64;  // the mapping's start
  EXPECT_EQ(resident_pages(start, 6 * kMiB), 6 * kMiB / page_size);
  EXPECT_EQ(resident_pages(start + 6 * kMiB, 18 * kMiB), 0u);
  // The next buffer of its size takes that block; everything else went.
  void* again = blocks.allocate(25 * kMiB);
  EXPECT_EQ(again, page);
  std::memset(again, 2, 25 * kMiB);
  blocks.free(again);
  blocks.release();
  EXPECT_EQ(blocks.kept_blocks(), 0u);
}

TEST(KeptBlocksTest, ReleasingKeepsTheLastBlocksThatFitWholeAndTheStartOfTheNewestOther) {
  // A job's band-sized blocks, freed last, stay whole and touched; a larger block freed before
  // them goes, but for what is left of the memory to keep, at its start.
  KeptBlocks blocks(8, 128 * kMiB);
  void* large = blocks.allocate(9 * kMiB);
  void* bands[3] = {blocks.allocate(2 * kMiB - 64), blocks.allocate(2 * kMiB - 64), blocks.allocate(2 * kMiB - 64)};
  ASSERT_TRUE(large && bands[0] && bands[1] && bands[2]);
  std::memset(large, 1, 9 * kMiB);
  for (void* band : bands) std::memset(band, 1, 2 * kMiB - 64);
  blocks.free(large);
  for (void* band : bands) blocks.free(band);
  EXPECT_EQ(blocks.kept_bytes(), 16 * kMiB);  // 10 MiB for the large one, in whole huge pages
  const std::size_t page_size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  blocks.release(8 * kMiB);
  EXPECT_EQ(blocks.kept_blocks(), 4u);
  EXPECT_EQ(blocks.kept_resident_bytes(), 8 * kMiB);
  for (void* band : bands) {
    EXPECT_EQ(resident_pages(static_cast<unsigned char*>(band) - 64, 2 * kMiB), 2 * kMiB / page_size);
  }
  const auto* start = static_cast<const unsigned char*>(large) - 64;
  EXPECT_EQ(resident_pages(start, 2 * kMiB), 2 * kMiB / page_size);
  EXPECT_EQ(resident_pages(start + 2 * kMiB, 8 * kMiB), 0u);
  // The next job's bands take them without a new mapping.
  const std::size_t mapped = blocks.mappings_made();
  blocks.start_job();
  for (void*& band : bands) band = blocks.allocate(2 * kMiB - 64);
  EXPECT_EQ(blocks.mappings_made(), mapped);
  for (void* band : bands) blocks.free(band);
  blocks.release();
  EXPECT_EQ(blocks.kept_blocks(), 0u);
}

}  // namespace
}  // namespace zembrit
