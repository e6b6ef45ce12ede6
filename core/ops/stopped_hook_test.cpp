// What a hook leaves behind for the next hook call: nothing that keeps the runtime busy again or
// fails the next call, whether the hook ended or was stopped at the busy limit; nothing that
// changes the program itself. A real worker; the calls come one after another as the job loop
// makes them.
#include <gtest/gtest.h>

#include <filesystem>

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

// Work left by a hook that ended, or that was stopped while it spun: its errors are its own job's
// (or dropped once that job has ended), nothing of a stopped hook runs later, and the next job's
// fast, correct hook completes.
TEST_F(StoppedHookTest, WorkAHookLeavesBehindNeverFailsTheNextCall) {
  ops::WorkerLimits limits;
  limits.busy_limit = std::chrono::milliseconds(3000);
  load(R"(
const leave: Record<string, () => void> = {
  // Throws once the next call has begun (it sets globalThis.go).
  "timer that throws later": () => { const t = setInterval(() => { if ((globalThis as any).go) { clearInterval(t); throw new Error("left behind"); } }, 1); },
  "rejection later": () => { const t = setInterval(() => { if ((globalThis as any).go) { clearInterval(t); Promise.reject(new Error("left behind")); } }, 1); },
  "stopped: timer that throws": () => { setTimeout(() => { throw new Error("left behind"); }, 0); },
  "stopped: timer that exits": () => { setTimeout(() => process.exit(9), 0); },
  "stopped: immediate that spins": () => { setImmediate(() => { for (;;) {} }); },
  "stopped: interval that throws": () => { setInterval(() => { throw new Error("left behind"); }, 1); },
  "stopped: nested immediates": () => { const f = () => setImmediate(f); f(); setTimeout(() => { throw new Error("left behind"); }, 5); },
};
export default {
  async prepare(job: any) {
    if (job.name === "next") {
      (globalThis as any).go = true;
      await new Promise((resolve) => setTimeout(resolve, 30));
      (globalThis as any).go = false;
      zembrit.info(`next ${job.id}`);
      return;
    }
    leave[job.name]();
    if (job.name.startsWith("stopped")) for (;;) {}
  },
};
)",
       limits);
  const std::string stopped = "The script was stopped: it kept the script runtime busy for 3000 ms";
  const char* kinds[] = {"timer that throws later", "rejection later", "stopped: timer that throws",
                         "stopped: timer that exits", "stopped: immediate that spins", "stopped: interval that throws",
                         "stopped: nested immediates"};
  testing::LogCapture logs;
  std::size_t stops = 0;
  std::int64_t id = 0;
  for (int round = 0; round < 2; ++round) {
    for (const char* kind : kinds) {
      SCOPED_TRACE(fmt::format("{} in round {}", kind, round));
      const bool stops_itself = std::string_view(kind).starts_with("stopped");
      PrintJob bad;
      bad.id = ++id;
      bad.name = kind;
      auto left = call("prepare", std::nullopt, bad);
      if (stops_itself) {
        ASSERT_FALSE(left);
        EXPECT_EQ(left.error().message.rfind(stopped, 0), 0u) << left.error().message;
        ++stops;
      } else {
        EXPECT_TRUE(left) << left.error().message;
      }
      for (int next_round = 0; next_round < 3; ++next_round) {
        PrintJob next;
        next.id = ++id;
        next.name = "next";
        auto outcome = call("prepare", std::nullopt, next);
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_TRUE(logs.contains(fmt::format("next {}", next.id))) << logs.text();
      }
      EXPECT_FALSE((*worker->try_lock())->stopped());
      EXPECT_EQ(logs.count(stopped), stops) << logs.text();
    }
  }
  // The errors of the ended hooks were logged, not charged.
  EXPECT_TRUE(logs.contains("An uncaught error of a script call that has ended is dropped: Uncaught Error: left behind"))
      << logs.text();
  EXPECT_TRUE(logs.contains("is dropped: Uncaught (in promise) Error: left behind")) << logs.text();
}

// A hook runs inside the program's process: it may not signal the program, move its working
// directory or change who it runs as; its call fails and the program goes on.
TEST_F(StoppedHookTest, AHookCannotSignalOrMoveTheProgram) {
  load(R"(
export default {
  async prepare(job: any) {
    const attempts: Record<string, () => unknown> = {
      "kill": () => process.kill(process.pid, "SIGTERM"),
      "kill group": () => process.kill(0, "SIGTERM"),
      "kill everything": () => process.kill(-1, "SIGTERM"),
      "raw kill": () => (process as any)._kill(process.pid, 15),
      "chdir": () => process.chdir("/"),
      "umask": () => process.umask(0o777),
      "setuid": () => process.setuid!(65534),
    };
    if (job.name === "alive") {
      if (process.kill(process.pid, 0) !== true) throw new Error("no signal 0");
      zembrit.info(`umask ${process.umask()}`);
      return;
    }
    attempts[job.name]();
  },
};
)");
  const auto cwd = std::filesystem::current_path();
  testing::LogCapture logs;
  for (const char* name : {"kill", "kill group", "kill everything", "raw kill", "chdir", "umask", "setuid"}) {
    SCOPED_TRACE(name);
    PrintJob job;
    job.name = name;
    auto outcome = call("prepare", std::nullopt, job);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message.find("is not supported in scripts: it would change the whole program"),
              std::string::npos)
        << outcome.error().message;
    EXPECT_EQ(std::filesystem::current_path(), cwd);
    PrintJob alive;
    alive.name = "alive";
    auto next = call("prepare", std::nullopt, alive);
    EXPECT_TRUE(next) << next.error().message;
  }
  EXPECT_TRUE(logs.contains("umask ")) << logs.text();
}

// An error's text is bounded, whatever the size of the thrown message: it is logged and stored.
TEST_F(StoppedHookTest, AnErrorTextIsCutWithAMark) {
  load(R"(
export default {
  async prepare(job: any) {
    if (job.name === "huge") throw new Error("x".repeat(50 * 1024 * 1024));
    if (job.name === "huge value") throw "y".repeat(10 * 1024 * 1024);
    if (job.name === "small") throw new Error("small");
  },
};
)");
  for (const char* name : {"huge", "huge value"}) {
    SCOPED_TRACE(name);
    PrintJob job;
    job.name = name;
    auto outcome = call("prepare", std::nullopt, job);
    ASSERT_FALSE(outcome);
    const auto& text = outcome.error().message;
    EXPECT_LT(text.size(), 8u * 1024) << text.size();
    EXPECT_NE(text.find(" more characters cut]"), std::string::npos) << text.substr(text.size() - 100);
  }
  PrintJob small;
  small.name = "small";
  auto outcome = call("prepare", std::nullopt, small);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message.rfind("Uncaught (in promise) Error: small", 0), 0u) << outcome.error().message;
  EXPECT_EQ(outcome.error().message.find("cut]"), std::string::npos);
}

}  // namespace
}  // namespace zembrit
