/*
 * Times the desktop window's state over a seeded database: a task-list refresh over 10,000 jobs, a
 * printer refresh over 100 printers, and switching the sidebar's task-status filter over a million
 * jobs. Catalogue seeds the test engine through the database functions and the printer catalogue,
 * and then builds AppState from it, so state exists before any timing. The million-job benchmark
 * fills the table with one SQL statement instead, and checks its filtered list against the sqlite3
 * CLI first. Each timed step makes or queues a change and then calls process_refresh_events, which
 * applies it.
 */
#include <benchmark/benchmark.h>

#include "database/database.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "ui/state/app_state.h"
#include "ui/state/window_deps_test_util.h"

namespace zembrit::ui {
namespace {

// Members are built in declaration order, so the engine opens inside the directory only after it
// exists, and the state is made last, in the constructor body.
struct Catalogue {
  testing::TempDir dir{"zembrit-bench"};
  testing::TestEngine engine{dir.path()};
  std::unique_ptr<AppState> state;

  Catalogue(int jobs, int printers) {
    (void)engine.db.lock()->execute("BEGIN");
    // Statuses cycle by i % 5, so 10,000 jobs give 2000 of each. "Pending" differs from "pending"
    // only in case, so any status matching meets both spellings.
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
      // Every third printer (0, 3, 6, …) is stopped: 34 of 100.
      p.state = i % 3 ? "idle" : "stopped";
      engine.printers->upsert(p);
    }
    for (int i = 0; i < 5; ++i) {
      PrintPreset preset;
      preset.name = "Preset " + std::to_string(i);
      preset.is_default = i == 0;
      (void)database::save_preset(engine.db, preset);
    }
    // Created after all seeding, so its first load sees every job, printer and preset.
    state = AppState::create(window_deps(engine));
  }
};

// Each iteration queues a Tasks refresh and processes it, so the whole reload of the task list is
// timed.
void BM_RefreshPass10kJobs(benchmark::State& s) {
  Catalogue c(10'000, 10);
  for (auto _ : s) {
    c.state->send_refresh_event(RefreshEvent::Tasks);
    c.state->process_refresh_events();
    benchmark::DoNotOptimize(c.state->print_tasks->size());
  }
}
BENCHMARK(BM_RefreshPass10kJobs)->Unit(benchmark::kMillisecond);

// No jobs, so only the printer refresh is measured.
void BM_RefreshPrinters100(benchmark::State& s) {
  Catalogue c(0, 100);
  for (auto _ : s) {
    c.state->refresh_printers();
    benchmark::DoNotOptimize(c.state->printer_map->size());
  }
}
BENCHMARK(BM_RefreshPrinters100)->Unit(benchmark::kMillisecond);

// The Completed filter over a million jobs (four in five completed): one selection change and the
// read it makes, as the sidebar makes them. Goal: under 50 ms. Its answer is first checked
// against the sqlite3 CLI's for the same query (the anchor).
void BM_CompletedFilter1MJobs(benchmark::State& s) {
  // Its own engine rather than Catalogue, so the million rows can go in with one statement.
  testing::TempDir dir{"zembrit-bench"};
  testing::TestEngine engine{dir.path()};
  // i runs from 1 to 1000000, and i % 5 < 4 marks 800,000 of the rows completed. Because 7919
  // shares no factor with 1000000, (i * 7919) % 1000000 is different for every i, so every
  // created_at is distinct and the newest-100 order below has a single answer.
  auto filled = engine.db.lock()->execute(R"sql(
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
    INSERT INTO print_jobs (name, printer_name, status, document_url, document_mime_type, options_copies,
      options_collate, options_color, options_duplex, options_media_size, options_orientation, options_quality,
      options_scale, created_at, updated_at)
    SELECT 'job ' || i, 'Printer ' || (i % 7), CASE WHEN i % 5 < 4 THEN 'completed' ELSE 'pending' END, 'd',
      'text/plain', 1, 0, 0, 0, 'A4', 'portrait', 'normal', 100,
      strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + (i * 7919) % 1000000, 'unixepoch'), 't' FROM n)sql");
  if (!filled) {
    s.SkipWithError(filled.error().message.c_str());
    return;
  }
  auto state = AppState::create(window_deps(engine));
  // The 100 newest completed ids, one per line. The check that follows needs the state's list to
  // hold the same ids in the same order.
  const auto anchor = testing::sqlite3_cli(engine.folders.db_path,
                                           "SELECT id FROM print_jobs WHERE status = 'completed' "
                                           "ORDER BY created_at DESC LIMIT 100");
  // Selecting Completed and processing events loads the filtered list that the check reads.
  state->set_sidebar_selection(FocusGroup::TaskStatus, "Completed");
  state->process_refresh_events();
  std::string ids;
  for (const auto& task : state->print_tasks.get()) ids += std::to_string(task.id) + "\n";
  if (anchor.exit_code != 0 || ids != anchor.out) {
    s.SkipWithError("the filtered jobs differ from the sqlite3 CLI's answer");
    return;
  }
  bool completed = false;
  for (auto _ : s) {
    // A change each time: Completed and All in turn.
    completed = !completed;
    // Completed is already selected before timing, so the first iteration selects All, and each
    // later one switches back and forth.
    state->set_sidebar_selection(FocusGroup::TaskStatus, completed ? "All" : "Completed");
    state->process_refresh_events();
    benchmark::DoNotOptimize(state->print_tasks->size());
  }
}
BENCHMARK(BM_CompletedFilter1MJobs)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zembrit::ui

BENCHMARK_MAIN();
