// The task table with 100 rows, offscreen: one full repaint, and one sort click (which reorders
// and repaints).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QHeaderView>

#include "ui/state/records.h"
#include "views/task_table.h"

namespace {

using namespace zembrit::ui;

// Builds 100 tasks whose names come from i * 7919 % 100, so names do not follow row order: i = 1
// gives "Document 19.pdf" and i = 2 gives "Document 38.pdf". A sort by name therefore has rows to
// move.
std::vector<PrintTask> tasks() {
  std::vector<PrintTask> out;
  const char* statuses[] = {"pending", "queued", "completed", "failed"};
  // The status cycles through the four texts, the integer cycles from 1 to 17, and the value after
  // it is one tenth of that integer.
  for (int i = 0; i < 100; ++i)
    out.push_back({i + 1, "Document " + std::to_string(i * 7919 % 100) + ".pdf", "Office Laser", std::nullopt,
                   statuses[i % 4], i % 17 + 1, (i % 17 + 1) * 0.1, "2024-06-15T10:00:00+00:00", std::nullopt});
  return out;
}

void BM_TableRepaint(benchmark::State& state) {
  TaskTable table;
  table.resize(1000, 3400);  // every row visible
  table.show();
  table.set_rows(task_rows(tasks()));
  // Handles the show and layout events before timing starts, so the first iteration does not pay
  // for them.
  QApplication::processEvents();
  for (auto _ : state) {
    // repaint() paints at once, unlike update(), so each iteration times a whole paint of the
    // viewport.
    table.viewport()->repaint();
  }
}
BENCHMARK(BM_TableRepaint)->Unit(benchmark::kMillisecond);

void BM_SortClickAndRepaint(benchmark::State& state) {
  TaskTable table;
  table.resize(1000, 3400);
  table.show();
  table.set_rows(task_rows(tasks()));
  QApplication::processEvents();
  for (auto _ : state) {
    table.click_sort(1);  // "Document Name"
    table.viewport()->repaint();
    // The header is repainted as well, so each iteration covers both the rows and the header.
    table.horizontalHeader()->viewport()->repaint();
  }
}
BENCHMARK(BM_SortClickAndRepaint)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Set before QApplication is built, because the platform plugin is chosen when it is
  // constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // QApplication removes the Qt options it knows from argc and argv, so the benchmark library
  // parses only what remains.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
