// The printer's "AirPrint" switch on a fresh install: the start-up enumerates the queues of a
// private cupsd and saves them, the window shows the saved printer, and a click on the switch
// changes the stored flag (the registry holds the stored ids, and the printer poll keeps them).
// A switch that fails says so in the window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>

#include "async/mutex.h"
#include "context/context.h"
#include "database/database.h"
#include "platform/folders.h"
#include "platform/spooler.h"
#include "printer/windows_printers.h"
#include "reactor/start.h"
#include "tests/support/cupsd.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"
#include "ui/state/app_state.h"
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

TEST(PrinterSharing, TheSwitchWorksOnAFreshInstallAndAFailureShowsInTheWindow) {
  testing::PrivateCupsd cups;
  ASSERT_TRUE(cups.ok()) << cups.error();
  ASSERT_TRUE(cups.add_ppd_queue("Office"));
  platform::ScopedKnownFolders folders{platform::unavailable_known_folders()};
  testing::TempDir dir;
  auto ctx = *testing::make_test_context(dir.path());
  ctx->set_printer_manager_factory([](std::shared_ptr<AppContext>) { return std::make_unique<QuietPrinterManager>(); });
  ctx->set_self_ref(ctx);

  // The start-up's enumeration and save of an empty catalogue.
  ASSERT_TRUE(testing::run_task(printer::update_windows_printers(ctx)));
  reactor::save_current_printers(*ctx);
  const std::string stored_id = testing::sqlite3_cli(ctx->db_path, "SELECT id FROM printers WHERE name = 'Office'").out;
  ASSERT_FALSE(stored_id.empty());
  auto registry_id = [&] {
    for (const auto& p : ctx->printers_snapshot())
      if (p.name == "Office") return std::to_string(p.id) + "\n";
    return std::string("missing\n");
  };
  EXPECT_EQ(registry_id(), stored_id);
  // The poll replaces the registry's content from the queues and keeps the stored ids.
  ASSERT_TRUE(printer::refill_windows_printers(*ctx, platform::default_spooler()));
  EXPECT_EQ(registry_id(), stored_id);
  {
    auto services = ctx->shared_printers->blocking_lock();
    (*services)["Office"] = AirPrinterService{.name = "Office"};
  }

  AppState& state = AppState::init(window_parts(ctx));
  state.set_sidebar_selection(FocusGroup::Printer, "Office");
  QWidget window;
  window.resize(900, 600);
  auto* panel = new ContentPanel(&window);
  panel->resize(900, 600);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  Switch* airprint = panel->airprint_switch();
  ASSERT_TRUE(airprint->isVisible());
  testing::LogCapture logs;
  auto sql = [&](const char* statement) { return testing::sqlite3_cli(ctx->db_path, statement).out; };
  for (bool enabled : {false, true, false}) {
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
    auto services = ctx->shared_printers->blocking_lock();
    services->clear();
  }
  QTest::mouseClick(airprint, Qt::LeftButton);
  ASSERT_TRUE(logs.wait_for("Failed to toggle printer sharing in database: Printer Office not found"));
  ASSERT_TRUE(zembrit::testing::eventually([&] { return message->isVisible(); }, zembrit::testing::kPatience, [] { QTest::qWait(10); }));
  EXPECT_EQ(message->text().toStdString(), "Failed to toggle printer sharing in database: Printer Office not found");
  AppState::reset_global();
}

}  // namespace
}  // namespace zembrit::ui

int main(int argc, char** argv) { return zembrit::ui::run_qt_tests(argc, argv); }
