// What a hook stopped at the busy limit leaves for the next hook call: nothing that keeps the
// runtime busy again. A real worker; the calls come one after another as the job loop makes them.
#include <gtest/gtest.h>

#include "ops/worker_fixture_test_util.h"
#include "tests/support/log_capture.h"

namespace zembrit {
namespace {

using StoppedHookTest = testing::WorkerTest;

// Endless process.nextTick chains, one or two of them: whenever the stop lands, ticks of the
// stopped hook are still queued.
TEST_F(StoppedHookTest, TheNextCallAfterAStoppedTickChainRunsAtOnce) {
  ops::WorkerLimits limits;
  // Loading the script (its transpile) counts against the limit: room for a starved core.
  limits.busy_limit = std::chrono::milliseconds(3000);
  load(R"(
export default {
  async prepare(job: any) {
    if (job.name === "one chain") { const f = () => process.nextTick(f); f(); }
    if (job.name === "two chains") { const f = () => process.nextTick(f); const g = () => process.nextTick(g); f(); g(); }
    if (job.name === "ordinary") zembrit.info(`ordinary ${job.id}`);
  },
};
)",
       limits);
  testing::LogCapture logs;
  const std::string stopped = "The script was stopped: it kept the script runtime busy for 3000 ms";
  int stops = 0;
  for (int round = 0; round < 4; ++round) {
    for (const char* name : {"one chain", "two chains"}) {
      SCOPED_TRACE(fmt::format("{} in round {}", name, round));
      PrintJob bad;
      bad.name = name;
      auto failed = call("prepare", std::nullopt, bad);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().message.rfind(stopped, 0), 0u) << failed.error().message;
      ++stops;
      PrintJob ordinary;
      ordinary.id = 100 * round + stops;
      ordinary.name = "ordinary";
      auto next = call("prepare", std::nullopt, ordinary);
      ASSERT_TRUE(next) << next.error().message;
      EXPECT_TRUE(logs.contains(fmt::format("ordinary {}", ordinary.id))) << logs.text();
      // The ordinary call has returned: a stop of leftover ticks during it would be logged by now.
      EXPECT_EQ(logs.count(stopped), static_cast<std::size_t>(stops)) << logs.text();
    }
  }
}

}  // namespace
}  // namespace zembrit
