// Memory kept for the next job, handed back once no job has run for the grace period.
#include "base/job_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "base/clock.h"
#include "tests/support/eventually.h"

namespace zembrit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr milliseconds kTestGrace = seconds(5);

std::atomic<int> g_handed_back{0};
std::atomic<int> g_other_handed_back{0};
void hand_back() { ++g_handed_back; }
void hand_back_other() { ++g_other_handed_back; }

struct ManualJobMemory : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  JobMemory memory{clock, kTestGrace, 4, 64 * kMiB};

  void keep_a_block() {
    const JobMemory::Job job(memory);
    memory.blocks().free(memory.blocks().allocate(4 * kMiB));
  }
};

TEST_F(ManualJobMemory, KeptMemoryGoesBackTheGraceAfterTheLastJobEndsWithNoJobRunning) {
  ASSERT_TRUE(memory.on_release(hand_back));
  ASSERT_TRUE(memory.on_release(hand_back_other));
  ASSERT_TRUE(memory.on_release(hand_back));  // the same function again: called once
  const int handed_back = g_handed_back, other = g_other_handed_back;

  keep_a_block();
  EXPECT_EQ(memory.blocks().kept_blocks(), 1u);
  clock->advance(kTestGrace - milliseconds(1));
  EXPECT_EQ(memory.releases(), 0u);
  EXPECT_EQ(memory.blocks().kept_blocks(), 1u);
  clock->advance(milliseconds(1));
  EXPECT_EQ(memory.releases(), 1u);
  EXPECT_EQ(memory.blocks().kept_blocks(), 0u);
  EXPECT_EQ(g_handed_back - handed_back, 1);
  EXPECT_EQ(g_other_handed_back - other, 1);

  // A job ending before the grace is over starts it again.
  keep_a_block();
  clock->advance(kTestGrace - seconds(1));
  keep_a_block();
  clock->advance(kTestGrace - seconds(1));
  EXPECT_EQ(memory.releases(), 1u);
  clock->advance(seconds(1));
  EXPECT_EQ(memory.releases(), 2u);

  // Nothing goes back while a job runs, however long; its end starts the grace.
  {
    std::optional<JobMemory::Job> job(memory);
    clock->advance(kTestGrace * 3);
    EXPECT_EQ(memory.running(), 1);
    EXPECT_EQ(memory.releases(), 2u);
    job.reset();
  }
  EXPECT_EQ(memory.running(), 0);
  clock->advance(kTestGrace);
  EXPECT_EQ(memory.releases(), 3u);

  // Nothing kept since the last hand-back: time passing hands nothing back.
  clock->advance(kTestGrace * 10);
  EXPECT_EQ(memory.releases(), 3u);
}

TEST_F(ManualJobMemory, AShorterGraceSetWhileWaitingTakesEffect) {
  keep_a_block();
  clock->advance(milliseconds(50));
  memory.set_grace(milliseconds(100));
  EXPECT_EQ(memory.releases(), 0u);
  clock->advance(milliseconds(50));
  EXPECT_EQ(memory.releases(), 1u);
}

template <int N>
void count_release() {}

TEST_F(ManualJobMemory, HoldersPastTheBoundAreRefusedWithAnError) {
  static_assert(JobMemory::kMaxHolders == 8);
  void (*holders[])() = {count_release<0>, count_release<1>, count_release<2>, count_release<3>,
                         count_release<4>, count_release<5>, count_release<6>, count_release<7>};
  for (auto holder : holders) ASSERT_TRUE(memory.on_release(holder));
  ASSERT_TRUE(memory.on_release(count_release<3>));  // already one: no new room needed
  const auto ninth = memory.on_release(count_release<8>);
  ASSERT_FALSE(ninth);
  EXPECT_NE(ninth.error().message.find("at most 8 holders"), std::string::npos) << ninth.error().message;
}

// The process's job memory on the real clock: its own thread hands memory back.
TEST(JobMemoryTest, TheProcessMemoryGoesBackOnTheSystemClock) {
  job_memory::set_grace(milliseconds(20));
  const std::uint64_t before = job_memory::releases();
  {
    const job_memory::Job job;
    job_memory::blocks().free(job_memory::blocks().allocate(4 << 20));
    EXPECT_EQ(job_memory::blocks().kept_blocks(), 1u);
  }
  ASSERT_TRUE(testing::eventually([&] { return job_memory::releases() > before; }));
  // The block kept last is no larger than what stays touched: it stays whole.
  EXPECT_EQ(job_memory::blocks().kept_blocks(), 1u);
  EXPECT_LE(job_memory::blocks().kept_bytes(), job_memory::kIdleResidentBytes);

  // Each busy spell ends in one hand-back of its own.
  { const job_memory::Job job; }
  ASSERT_TRUE(testing::eventually([&] { return job_memory::releases() > before + 1; }));
}

}  // namespace
}  // namespace zembrit
