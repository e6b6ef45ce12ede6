// Hooks stopped at the busy limit, one after another as the job engine meets them: each round a
// "prepare" hook that spins in two endless process.nextTick chains (stopped), then an ordinary
// hook call. Reported per round: how long the ordinary call took after the stop, and the
// process's resident memory; at the end the rise of resident memory from the first round.
//
//   script_stopped_hook_bench [ROUNDS] [BUSY_LIMIT_MS]     default 20 rounds, 1000 ms

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "ops/worker.h"
#include "tests/support/job_deps.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace {

using namespace zembrit;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kHook = R"(
export default {
  async prepare(job: any) {
    if (job.name === "ticks") { const f = () => process.nextTick(f); const g = () => process.nextTick(g); f(); g(); }
  },
};
)";

using zembrit::testing::run_task;

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const int busy_ms = argc > 2 ? std::atoi(argv[2]) : 1000;
  testing::TempDir dir("zembrit-bench");
  auto scripts = dir / "scripts";
  testing::write_file(scripts / "index.ts", kHook);
  testing::TestEngine engine(dir.path());
  const std::string root = "file://" + scripts.generic_string() + "/";
  boost::asio::io_context io;

  ops::WorkerLimits limits;
  limits.busy_limit = std::chrono::milliseconds(busy_ms);
  auto worker = reactor::create_worker(root, limits);
  if (!worker) {
    std::fprintf(stderr, "create: %s\n", worker.error().message.c_str());
    return 1;
  }
  ops::fill_state(*(*worker)->try_lock().value(), testing::script_deps(engine));
  auto loaded = run_task(io, ops::load_handler(*worker, root));
  if (!loaded || !loaded->contains("prepare")) {
    std::fprintf(stderr, "load: %s\n", loaded ? "no prepare hook" : loaded.error().message.c_str());
    return 1;
  }
  PrintJob ticks;
  ticks.name = "ticks";
  PrintJob ordinary;
  ordinary.name = "ordinary";
  long first = 0;
  double slowest = 0;
  for (int round = 0; round < rounds; ++round) {
    auto stopped = run_task(io, ops::call_hook(ticks, *worker, "prepare", std::nullopt));
    if (stopped || stopped.error().message.find("The script was stopped") != 0) {
      std::fprintf(stderr, "the spinning hook was not stopped: %s\n", stopped ? "it succeeded" : stopped.error().message.c_str());
      return 1;
    }
    const auto begin = SteadyClock::now();
    auto next = run_task(io, ops::call_hook(ordinary, *worker, "prepare", std::nullopt));
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - begin).count();
    if (!next) {
      std::fprintf(stderr, "ordinary hook: %s\n", next.error().message.c_str());
      return 1;
    }
    const long rss = rss_kb();
    if (round == 0) first = rss;
    if (ms > slowest) slowest = ms;
    std::printf("round %2d: ordinary hook after the stop %8.1f ms, RSS %6.1f MB\n", round, ms, rss / 1024.0);
  }
  std::printf("slowest ordinary hook after a stop: %.1f ms (busy limit %d ms); RSS rise over %d rounds: %.1f MB\n",
              slowest, busy_ms, rounds, (rss_kb() - first) / 1024.0);
  return 0;
}
