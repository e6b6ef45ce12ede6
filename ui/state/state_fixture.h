/*
 * A gtest fixture that gives UI state tests a temporary folder, a test engine over it and one
 * manual clock shared by the engine and AppState. The add_ helpers write presets and jobs into the
 * catalogue and printers into the registry. make_state builds an AppState over that same engine
 * and clock, so what the helpers write is what the state reads.
 */
#pragma once
// The engine's pieces in a temporary folder (catalogue, printer registry, preference folder),
// with a manual clock for the database's times and AppState's monotonic times, and helpers to
// fill the catalogue.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "database/database.h"
#include "database/schema.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "ui/state/app_state.h"
#include "ui/state/window_deps_test_util.h"

namespace zembrit::ui::testing {

class StateFixture : public ::testing::Test {
 protected:
  PrintPreset add_preset(std::string name, bool is_default = false, std::optional<std::string> printer = {},
                         std::uint32_t copies = 1) {
    PrintPreset preset;
    preset.name = std::move(name);
    preset.is_default = is_default;
    preset.printer = std::move(printer);
    preset.options.copies = copies;
    EXPECT_TRUE(database::save_preset(engine.db, preset));
    // Advancing the manual clock after each save gives the next saved record a later time.
    clock->advance(std::chrono::seconds(1));
    // Reads the catalogue back and returns the stored preset with that name, with whatever the
    // save filled in; with no name match it returns the preset as built.
    auto all = database::get_presets(engine.db);
    for (auto& p : *all)
      if (p.name == preset.name) return p;
    return preset;
  }

  PrintJob add_job(std::string status, std::string printer = "Office", std::optional<std::string> preset = {},
                   std::int64_t pages = 1) {
    PrintJob job;
    job.name = "job";
    job.status = std::move(status);
    job.printer_name = std::move(printer);
    job.preset_name = std::move(preset);
    job.pages = pages;
    EXPECT_TRUE(database::save_print_job(engine.db, job));
    clock->advance(std::chrono::seconds(1));
    return job;
  }

  Printer add_printer(std::string name, std::string state = "idle") {
    Printer printer;
    printer.name = std::move(name);
    printer.state = std::move(state);
    // Printers go to the registry, not the catalogue, and take no clock step.
    engine.printers->upsert(printer);
    return printer;
  }

  std::unique_ptr<AppState> make_state() { return AppState::create(window_deps(engine), clock); }

  // Counts the task-list queries run on the catalogue from now on (and from each reset to 0).
  std::shared_ptr<std::atomic<int>> count_task_queries() {
    auto count = std::make_shared<std::atomic<int>>(0);
    engine.db.lock()->observe_statements([count](std::string_view sql) {
      // Built once; any statement that starts with the full task-list select counts, whatever
      // WHERE or ORDER clause follows.
      static const std::string kTaskQuery = fmt::format("SELECT {} FROM print_jobs", database::kPrintJobColumns);
      if (sql.starts_with(kTaskQuery)) ++*count;
    });
    return count;
  }

  zembrit::testing::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Declared after dir and clock because its initializer reads both, and members are initialized
  // in declaration order.
  zembrit::testing::TestEngine engine{dir.path(), clock};
  zembrit::testing::LogCapture logs;
};

}  // namespace zembrit::ui::testing
