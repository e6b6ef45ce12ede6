#include <benchmark/benchmark.h>

#include "database/database.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "ui/state/app_state.h"
#include "ui/state/window_deps_test_util.h"

namespace zembrit::ui {
namespace {

struct Catalogue {
  testing::TempDir dir{"zembrit-bench"};
  testing::TestEngine engine{dir.path()};
  std::unique_ptr<AppState> state;

  Catalogue(int jobs, int printers) {
    (void)engine.db.lock()->execute("BEGIN");
    const char* statuses[] = {"pending", "queued", "completed", "failed", "Pending"};
    for (int i = 0; i < jobs; ++i) {
      PrintJob job;
      job.name = "job " + std::to_string(i);
      job.status = statuses[i % 5];
      job.printer_name = "Printer " + std::to_string(i % 7);
      job.pages = i % 12;
      (void)database::save_print_job(engine.db, job);
    }
    (void)engine.db.lock()->execute("COMMIT");
    for (int i = 0; i < printers; ++i) {
      Printer p;
      p.name = "Printer " + std::to_string(i);
      p.state = i % 3 ? "idle" : "stopped";
      engine.printers->upsert(p);
    }
    for (int i = 0; i < 5; ++i) {
      PrintPreset preset;
      preset.name = "Preset " + std::to_string(i);
      preset.is_default = i == 0;
      (void)database::save_preset(engine.db, preset);
    }
    state = AppState::create(window_deps(engine));
  }
};

void BM_RefreshPass10kJobs(benchmark::State& s) {
  Catalogue c(10'000, 10);
  for (auto _ : s) {
    c.state->send_refresh_event(RefreshEvent::Tasks);
    c.state->process_refresh_events();
    benchmark::DoNotOptimize(c.state->print_tasks->size());
  }
}
BENCHMARK(BM_RefreshPass10kJobs)->Unit(benchmark::kMillisecond);

void BM_RefreshPrinters100(benchmark::State& s) {
  Catalogue c(0, 100);
  for (auto _ : s) {
    c.state->refresh_printers();
    benchmark::DoNotOptimize(c.state->printer_map->size());
  }
}
BENCHMARK(BM_RefreshPrinters100)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zembrit::ui

BENCHMARK_MAIN();
