// The printer's "AirPrint" switch on a fresh install: the start-up enumerates the queues of a
// private cupsd and saves them, the window shows the saved printer, and a click on the switch
// changes the stored flag (the registry holds the stored ids, and the printer poll keeps them).
// A switch that fails says so in the window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <atomic>

#include "async/mutex.h"
#include "database/database.h"
#include "platform/folders.h"
#include "platform/spooler.h"
#include "printer/windows_printers.h"
#include "printer/deps.h"
#include "printer/poll.h"
#include "printer/sharing.h"
#include "reactor/start.h"
#include "tests/support/background_runtime.h"
#include "tests/support/cupsd.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "ui/state/app_state.h"
#include "ui/state/window_deps_test_util.h"
#include "views/content_panel.h"
#include "views/widgets.h"
#include "shell/qt_test_main.h"

namespace zembrit::ui {
namespace {

class QuietPrinterManager : public PrinterManager {
 public:
  boost::asio::awaitable<void> set_printer_enabled(std::string, bool) override { co_return; }
  boost::asio::awaitable<Result<>> share_preset(PrintPreset) override { co_return Result<>{}; }
};

// The printer manager of each sharing switch: a handle on one shared manager, as the program's
// start-up gives them.
PrinterSharing::ManagerSource handles_on(std::shared_ptr<printer::AirPrinterManager> manager) {
  struct Handle final : PrinterManager {
    std::shared_ptr<printer::AirPrinterManager> m;
    boost::asio::awaitable<void> set_printer_enabled(std::string n, bool e) override {
      return m->set_printer_enabled(std::move(n), e);
    }
    boost::asio::awaitable<Result<>> share_preset(PrintPreset p) override { return m->share_preset(std::move(p)); }
  };
  return [manager]() -> std::unique_ptr<PrinterManager> {
    auto handle = std::make_unique<Handle>();
    handle->m = manager;
    return handle;
  };
}

printer::SharingDeps sharing_deps(const testing::TestEngine& engine) {
  return printer::SharingDeps{.db = engine.db,
                              .services = engine.shared_printers,
                              .registrations = engine.registrations,
                              .quit = engine.quit,
                              .monitors = engine.sharing_monitors};
}

// The window's content panel with one printer's card, chosen in the sidebar.
struct PrinterCard {
  PrinterCard(const testing::TestEngine& engine, PrinterSharing::ManagerSource managers, const std::string& name)
      : state(AppState::init(window_deps(engine, std::move(managers)))) {
    state.set_sidebar_selection(FocusGroup::Printer, name);
    window.resize(900, 600);
    panel = new ContentPanel(&window);
    panel->resize(900, 600);
    window.show();
  }
  AppState& state;
  QWidget window;
  ContentPanel* panel = nullptr;
};

TEST(PrinterSharing, TheSwitchWorksOnAFreshInstallAndAFailureShowsInTheWindow) {
  testing::PrivateCupsd cups;
  ASSERT_TRUE(cups.ok()) << cups.error();
  ASSERT_TRUE(cups.add_ppd_queue("Office"));
  platform::ScopedKnownFolders folders{platform::unavailable_known_folders()};
  testing::TempDir dir;
  testing::TestEngine engine{dir.path()};

  // The start-up's enumeration and save of an empty catalogue.
  ASSERT_TRUE(testing::run_task(printer::update_windows_printers(engine.printers)));
  reactor::save_current_printers(engine.db, *engine.printers);
  const std::string stored_id = testing::sqlite3_cli(engine.folders.db_path, "SELECT id FROM printers WHERE name = 'Office'").out;
  ASSERT_FALSE(stored_id.empty());
  auto registry_id = [&] {
    for (const auto& p : engine.printers->snapshot())
      if (p.name == "Office") return std::to_string(p.id) + "\n";
    return std::string("missing\n");
  };
  EXPECT_EQ(registry_id(), stored_id);
  // The poll replaces the registry's content from the queues and keeps the stored ids.
  ASSERT_TRUE(printer::refill_windows_printers(*engine.printers, platform::default_spooler()));
  EXPECT_EQ(registry_id(), stored_id);
  {
    auto services = engine.shared_printers->blocking_lock();
    AirPrinterService office;
    office.name = "Office";
    (*services)["Office"] = office;
  }

  PrinterCard card(engine, [] { return std::make_unique<QuietPrinterManager>(); }, "Office");
  AppState& state = card.state;
  ContentPanel* panel = card.panel;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&card.window));
  Switch* airprint = panel->airprint_switch();
  ASSERT_TRUE(airprint->isVisible());
  testing::LogCapture logs;
  auto sql = [&](const char* statement) { return testing::sqlite3_cli(engine.folders.db_path, statement).out; };
  // The scheduler serves nothing to the network (loopback only, browsing off): a fresh install
  // offers nothing either, until the user switches it on.
  EXPECT_EQ(sql("SELECT shared FROM printers WHERE name = 'Office'"), "0\n");
  for (bool enabled : {true, false, true}) {
    ASSERT_EQ(airprint->is_on(), !enabled);
    QTest::mouseClick(airprint, Qt::LeftButton);
    ASSERT_TRUE(logs.wait_for("Database update completed for printer_id: " + stored_id.substr(0, stored_id.size() - 1) +
                              ", enabled: " + (enabled ? "true" : "false")))
        << logs.text();
    EXPECT_EQ(sql("SELECT shared FROM printers WHERE name = 'Office'"), enabled ? "1\n" : "0\n");
    // The switch keeps the new state over the renders that re-read the printers.
    state.refresh_printers();
    panel->render();
    EXPECT_EQ(airprint->is_on(), enabled);
    logs.clear();
  }
  EXPECT_FALSE(logs.contains("Failed to toggle printer sharing in database"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM printers"), "1\n");

  // A switch that fails: the window says what went wrong.
  auto* message = panel->findChild<QLabel*>("sharing-error");
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->isVisible());
  {
    auto services = engine.shared_printers->blocking_lock();
    services->clear();
  }
  QTest::mouseClick(airprint, Qt::LeftButton);
  ASSERT_TRUE(logs.wait_for("Failed to toggle printer sharing in database: Printer Office not found"));
  ASSERT_TRUE(zembrit::testing::eventually([&] { return message->isVisible(); }, zembrit::testing::kPatience, [] { QTest::qWait(10); }));
  EXPECT_EQ(message->text().toStdString(), "Failed to toggle printer sharing in database: Printer Office not found");
  AppState::reset_global();
}

// A queue added while the program runs: the printer poll finds it, saves it and gives it its
// shared-printer service (not announced while unshared), so that its switch works at once.
TEST(PrinterSharing, AQueueAddedWhileTheProgramRunsCanBeSharedAtOnce) {
  testing::PrivateCupsd cups;
  ASSERT_TRUE(cups.ok()) << cups.error();
  ASSERT_TRUE(cups.add_ppd_queue("Office"));
  platform::ScopedKnownFolders folders{platform::unavailable_known_folders()};
  testing::TempDir dir;
  testing::TestEngine engine{dir.path()};
  // No mDNS responder here: each attempt to announce is counted and fails.
  auto announcements = std::make_shared<std::atomic<int>>(0);
  MdnsResponderFactory responders = [announcements]() -> Result<std::shared_ptr<MdnsResponder>> {
    ++*announcements;
    return fail("no mDNS responder in this test");
  };
  auto* runtime = new testing::BackgroundRuntime;  // left running: the monitors stay on it

  // The start-up: Office is enumerated and saved.
  ASSERT_TRUE(testing::run_task(printer::update_windows_printers(engine.printers)));
  reactor::save_current_printers(engine.db, *engine.printers);
  // Then a queue is added, and the poll finds it.
  ASSERT_TRUE(cups.add_ppd_queue("Lab"));
  testing::LogCapture logs;
  auto manager = printer::make_manager(sharing_deps(engine), responders);
  printer::PollOptions poll;
  poll.on_new_printers = [db = engine.db, printers = engine.printers, manager](std::vector<Printer> found) {
    return reactor::add_new_printers(db, printers, manager, std::move(found));
  };
  runtime->run(printer::poll_windows_printers(engine.printers, true, std::move(poll)));
  EXPECT_TRUE(logs.contains("New printer found: Lab")) << logs.text();
  EXPECT_FALSE(logs.contains("New printer found: Office")) << logs.text();
  {
    auto services = engine.shared_printers->blocking_lock();
    EXPECT_TRUE(services->contains("Lab"));
  }
  auto sql = [&](const char* statement) { return testing::sqlite3_cli(engine.folders.db_path, statement).out; };
  const std::string lab_id = sql("SELECT id FROM printers WHERE name = 'Lab'");
  ASSERT_FALSE(lab_id.empty());
  // Saved as the start-up saves a queue it meets first: shared as the spooler reports it.
  const bool shared = sql("SELECT shared FROM printers WHERE name = 'Lab'") == "1\n";
  // Announced only while shared.
  if (shared) EXPECT_TRUE(zembrit::testing::eventually([&] { return announcements->load() > 0; }, zembrit::testing::kPatience, [] { QTest::qWait(10); }));
  else EXPECT_EQ(announcements->load(), 0);

  PrinterCard card(engine, handles_on(manager), "Lab");
  AppState& state = card.state;
  ContentPanel* panel = card.panel;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&card.window));
  Switch* airprint = panel->airprint_switch();
  ASSERT_TRUE(airprint->isVisible());
  ASSERT_EQ(airprint->is_on(), shared);
  // The switch works at once, both ways.
  for (bool enabled : {!shared, shared}) {
    logs.clear();
    const int announced = announcements->load();
    QTest::mouseClick(airprint, Qt::LeftButton);
    ASSERT_TRUE(logs.wait_for("Database update completed for printer_id: " + lab_id.substr(0, lab_id.size() - 1) +
                              ", enabled: " + (enabled ? "true" : "false")))
        << logs.text();
    EXPECT_FALSE(logs.contains("Failed to toggle printer sharing in database")) << logs.text();
    EXPECT_EQ(sql("SELECT shared FROM printers WHERE name = 'Lab'"), enabled ? "1\n" : "0\n");
    // Its service tries to announce it once it is shared.
    if (enabled) {
      EXPECT_TRUE(zembrit::testing::eventually([&] { return announcements->load() > announced; },
                                               zembrit::testing::kPatience, [] { QTest::qWait(10); }));
    }
    state.refresh_printers();
    panel->render();
    EXPECT_EQ(airprint->is_on(), enabled);
  }
  engine.quit.cancel();
  EXPECT_TRUE(printer::wait_for_monitors(sharing_deps(engine), std::chrono::seconds(10)));
  AppState::reset_global();
}

}  // namespace
}  // namespace zembrit::ui

int main(int argc, char** argv) { return zembrit::ui::run_qt_tests(argc, argv); }
