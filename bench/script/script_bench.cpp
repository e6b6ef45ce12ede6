// Times the script runtime: creating a runtime until a TypeScript hook module (with a relative
// TypeScript import) is loaded, and one hook call the way the engine makes it (a classic script
// that awaits the hook with the job, then running the event loop until idle).
//
//   script_bench --cold   one start in this process (includes Node's process set-up)
//   script_bench          warm starts and hook calls

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "script/runtime.h"
#include "tests/support/temp_dir.h"
#include "types/records.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zembrit;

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

constexpr std::string_view kLib = R"(
export interface Job { id: number; name: string; options: { copies: number; media_size: string } }
export function describe(job: Job): string {
  return `${job.name} (#${job.id}, ${job.options.copies} x ${job.options.media_size})`;
}
)";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string file_url(const std::filesystem::path& p) { return "file://" + p.generic_string(); }

bool start(const testing::TempDir& dir, std::unique_ptr<script::Runtime>& out, double& elapsed_ms) {
  auto begin = Clock::now();
  script::RuntimeOptions options;
  options.main_module = file_url(dir.path()) + "/";
  auto runtime = script::Runtime::create(std::move(options));
  if (!runtime) {
    std::fprintf(stderr, "create: %s\n", runtime.error().message.c_str());
    return false;
  }
  auto loaded = (*runtime)->run_script("[native]", "(async () => { globalThis.handler = (await import('" +
                                                       file_url(dir / "index.ts") + "')).default; })()");
  auto idle = loaded ? (*runtime)->run_event_loop() : loaded;
  if (!idle) {
    std::fprintf(stderr, "load: %s\n", idle.error().message.c_str());
    return false;
  }
  elapsed_ms = ms(Clock::now() - begin);
  out = std::move(*runtime);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool cold = argc > 1 && std::string_view(argv[1]) == "--cold";
  testing::TempDir dir("zembrit-bench");
  testing::write_file(dir / "index.ts", kHook);
  testing::write_file(dir / "lib/describe.ts", kLib);

  std::unique_ptr<script::Runtime> runtime;
  double first = 0;
  if (!start(dir, runtime, first)) return 1;
  if (cold) {
    std::printf("first runtime in a process to loaded TS hook module: %.1f ms\n", first);
    return 0;
  }

  std::vector<double> starts;
  for (int i = 0; i < 10; ++i) {
    runtime.reset();
    double t = 0;
    if (!start(dir, runtime, t)) return 1;
    starts.push_back(t);
  }
  double sum = 0;
  for (double t : starts) sum += t;
  std::printf("later runtime in the same process to loaded TS hook module: %.1f ms (mean of %zu)\n",
              sum / starts.size(), starts.size());

  PrintJob job;
  job.id = 42;
  job.name = "Shipping label";
  job.printer_name = "Zebra ZD420";
  job.document.url = "https://example.com/label.pdf";
  job.document.mime_type = "application/pdf";
  const std::string script = "(async () => { const event = 'created'; const hook = globalThis.handler[event]; if (!hook) return; await hook.call(event, " +
                             job.to_json_text() + ", null); })()";
  constexpr int kCalls = 2000;
  for (int i = 0; i < 100; ++i) {  // warm-up
    if (!runtime->run_script("[native]", script) || !runtime->run_event_loop()) return 1;
  }
  auto begin = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto ran = runtime->run_script("[native]", script);
    auto idle = ran ? runtime->run_event_loop() : ran;
    if (!idle) {
      std::fprintf(stderr, "hook: %s\n", idle.error().message.c_str());
      return 1;
    }
  }
  std::printf("hook call round trip (run script + event loop until idle): %.1f us (mean of %d)\n",
              ms(Clock::now() - begin) * 1000.0 / kCalls, kCalls);
  return 0;
}
