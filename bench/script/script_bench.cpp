// Times the script worker as the job engine uses it: creating the worker until a TypeScript hook
// module (with a relative TypeScript import) is loaded, and one hook call through call_hook
// (host -> JS -> host, the job's JSON included), driven from an io_context as the job thread's.
//
//   script_bench --cold   one start in this process (includes Node's process set-up)
//   script_bench          warm starts and hook calls

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "ops/worker.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/job_deps.h"
#include "tests/support/test_engine.h"
#include "types/records.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace zembrit;

// The hook module is written as scripts/index.ts. Its relative TypeScript import makes each load
// resolve and compile a second module. Each created call increments a module counter and throws
// only when the job's copies exceed 100, so the timed calls succeed only while the job stays at or
// under that.
constexpr std::string_view kHook = R"(
import { describe, type Job } from "./lib/describe.ts";

interface Options { copies: number; media_size: string }

let seen = 0;

export default {
  async created(job: Job): Promise<void> {
    seen += 1;
    const options: Options = job.options;
    if (options.copies > 100) throw new Error("too many copies: " + describe(job));
  },
  async completed(job: Job, extra: string | null) {
    return extra ?? describe(job);
  },
};
)";

// Written to scripts/lib/describe.ts, the path that the hook's "./lib/describe.ts" import resolves
// to from the root URL.
constexpr std::string_view kLib = R"(
export interface Job { id: number; name: string; options: { copies: number; media_size: string } }
export function describe(job: Job): string {
  return `${job.name} (#${job.id}, ${job.options.copies} x ${job.options.media_size})`;
}
)";

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using zembrit::testing::run_task;

// Makes one timed worker start: create the worker, fill its state with the engine's script deps,
// then load the hook module through io. ELAPSED_MS covers all three steps. It counts as a success
// only when loading reports exactly two entries, matching the two hooks kHook exports. On failure
// it prints the reason and leaves OUT as it was.
bool start(boost::asio::io_context& io, const testing::TestEngine& engine, const std::string& root,
           ops::SharedWorker& out, double& elapsed_ms) {
  auto begin = SteadyClock::now();
  auto worker = reactor::create_worker(root);
  if (!worker) {
    std::fprintf(stderr, "create: %s\n", worker.error().message.c_str());
    return false;
  }
  // This runs before load_handler, so the module is loaded against a state that is already filled.
  ops::fill_state(*(*worker)->try_lock().value(), testing::script_deps(engine));
  auto loaded = run_task(io, ops::load_handler(*worker, root));
  if (!loaded || loaded->size() != 2) {
    std::fprintf(stderr, "load: %s\n", loaded ? "wrong capabilities" : loaded.error().message.c_str());
    return false;
  }
  elapsed_ms = ms(SteadyClock::now() - begin);
  out = std::move(*worker);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool cold = argc > 1 && std::string_view(argv[1]) == "--cold";
  testing::TempDir dir("zembrit-bench");
  auto scripts = dir / "scripts";
  testing::write_file(scripts / "index.ts", kHook);
  testing::write_file(scripts / "lib/describe.ts", kLib);
  testing::TestEngine engine(dir.path());
  const std::string root = "file://" + scripts.generic_string() + "/";
  boost::asio::io_context io;

  ops::SharedWorker worker;
  double first = 0;
  if (!start(io, engine, root, worker, first)) return 1;
  if (cold) {
    std::printf("first worker in a process to loaded TS hook module: %.1f ms\n", first);
    return 0;
  }

  std::vector<double> starts;
  for (int i = 0; i < 10; ++i) {
    // The previous worker is released before each start, so every timed start begins with no
    // worker held by this loop.
    worker.reset();
    double t = 0;
    if (!start(io, engine, root, worker, t)) return 1;
    starts.push_back(t);
  }
  double sum = 0;
  for (double t : starts) sum += t;
  // The mean of the ten later starts; the first start is left out of it.
  std::printf("later worker in the same process to loaded TS hook module: %.1f ms (mean of %zu)\n",
              sum / starts.size(), starts.size());

  // The job passed to every call. Its JSON goes to JS on each call, and describe reads its id,
  // name and options.
  PrintJob job;
  job.id = 42;
  job.name = "Shipping label";
  job.printer_name = "Zebra ZD420";
  job.document.url = "https://example.com/label.pdf";
  job.document.mime_type = "application/pdf";
  constexpr int kCalls = 5000;
  // Awaits n calls to "created" one after another on the same worker. It stops at the first
  // failure and returns that error.
  auto calls = [&](int n) -> boost::asio::awaitable<Result<>> {
    for (int i = 0; i < n; ++i) {
      auto op = ops::call_hook(job, worker, "created", std::nullopt);
      if (auto called = co_await std::move(op); !called) co_return called;
    }
    co_return Result<>{};
  };
  // 200 untimed calls come first, so the timed run starts with the hook already called.
  if (auto warm = run_task(io, calls(200)); !warm) {
    std::fprintf(stderr, "hook: %s\n", warm.error().message.c_str());
    return 1;
  }
  auto begin = SteadyClock::now();
  if (auto timed = run_task(io, calls(kCalls)); !timed) {
    std::fprintf(stderr, "hook: %s\n", timed.error().message.c_str());
    return 1;
  }
  // Milliseconds times 1000 over kCalls gives microseconds per call; for example, 250 ms over 5000
  // calls is 50 us.
  std::printf("hook call through call_hook (lock, one hand-off, JS hook, back): %.1f us (mean of %d)\n",
              ms(SteadyClock::now() - begin) * 1000.0 / kCalls, kCalls);
  return 0;
}
