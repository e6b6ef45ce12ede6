// Memory kept for the next job, handed back once no job has run for the grace period.
#include "base/job_memory.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/eventually.h"

namespace zembrit {
namespace {

std::atomic<int> g_handed_back{0};

TEST(JobMemoryTest, KeptMemoryGoesBackAfterTheLastJob) {
  job_memory::set_grace(std::chrono::milliseconds(20));
  job_memory::on_release([] { ++g_handed_back; });
  job_memory::on_release([] { ++g_handed_back; });  // a second function, called as well
  const std::uint64_t before = job_memory::releases();
  const int handed_back = g_handed_back;
  {
    const job_memory::Job job;
    job_memory::blocks().free(job_memory::blocks().allocate(4 << 20));
    EXPECT_EQ(job_memory::blocks().kept_blocks(), 1u);
  }
  ASSERT_TRUE(testing::eventually([&] { return job_memory::releases() > before; }));
  EXPECT_EQ(job_memory::blocks().kept_blocks(), 0u);
  EXPECT_EQ(g_handed_back - handed_back, 2);

  // Each busy spell ends in one hand-back of its own.
  { const job_memory::Job job; }
  ASSERT_TRUE(testing::eventually([&] { return job_memory::releases() > before + 1; }));
  EXPECT_EQ(g_handed_back - handed_back, 4);
}

}  // namespace
}  // namespace zembrit
