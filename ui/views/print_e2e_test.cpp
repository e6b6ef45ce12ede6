// From the window to paper: "Print Document", a PDF through the file chooser, "Print"; the job row
// appears (via "ui"), the job loop prints it to a private cupsd's capture queue, and the task
// table lists it.
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "context/context.h"
#include "executor/deps.h"
#include "ops/deps.h"
#include "database/database.h"
#include "platform/folders.h"
#include "reactor/deps.h"
#include "reactor/job_loop.h"
#include "shell/assets.h"
#include "shell/tasks.h"
#include "tests/support/eventually.h"
#include "tests/support/cupsd.h"
#include "tests/support/log_capture.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/support/job_deps.h"
#include "tests/support/test_engine.h"
#include "types/url.h"
#include "ui/state/app_state.h"
#include "ui/state/window_deps_test_util.h"
#include "views/content_panel.h"
#include "views/print_dialog.h"
#include "views/task_table.h"
#include "winprint/print_test_util.h"
#include "shell/qt_test_main.h"

namespace zembrit::ui {
namespace {

TEST(PrintFromTheWindow, ReachesTheQueueAndTheTable) {
  testing::PrivateCupsd cups;
  ASSERT_TRUE(cups.ok()) << cups.error();
  ASSERT_TRUE(cups.add_ppd_queue("Office"));
  winprint::test::use_built_pdfium();
  platform::ScopedKnownFolders folders{platform::unavailable_known_folders()};
  testing::TempDir dir;
  testing::TestEngine engine{dir.path()};
  Printer office;
  office.name = "Office";
  office.state = "idle";
  office = *database::save_printer(engine.db, office);
  engine.printers->upsert(office);

  boost::asio::io_context io;
  std::filesystem::create_directories(engine.folders.scripts_dir);
  std::string root = url::from_file_path(engine.folders.scripts_dir)->as_str();
  if (root.back() != '/') root += '/';
  boost::asio::co_spawn(io, reactor::run_job_loop(root, testing::job_loop_deps(engine)), boost::asio::detached);
  std::thread loop([&] { io.run(); });

  const auto pdf = dir / "report.pdf";
  testing::write_file(pdf, testing::make_pdf({testing::PdfPageSpec(612, 792, "BT /F1 24 Tf 72 700 Td (Hello) Tj ET")}));
  set_file_chooser([&](QWidget*, const QString& title, const QStringList& filters) {
    EXPECT_EQ(title, "Choose file to print");
    EXPECT_EQ(filters.size(), 3);
    return std::optional<std::filesystem::path>(pdf);
  });

  AppState& state = AppState::init(window_deps(engine));
  start_background_tasks(state);  // the engine event bridge brings the new job to the table
  testing::LogCapture logs;
  {
    QWidget window;
    auto* panel = new ContentPanel(&window);
    window.resize(900, 600);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::mouseClick(panel->findChild<QPushButton*>("print-document-button"), Qt::LeftButton);
    PrintDialog* dialog = PrintDialog::current();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->findChild<QPushButton*>("choose-file"), Qt::LeftButton);
    ASSERT_EQ(dialog->selected_file(), pdf);
    QTest::mouseClick(dialog->findChild<QPushButton*>("print-button"), Qt::LeftButton);

    auto captured = cups.wait_for_jobs(1, std::chrono::seconds(60));
    ASSERT_TRUE(captured) << captured.error().message << cups.error_log() << logs.text();
    EXPECT_EQ((*captured)[0].queue, "Office");
    // The job loop may be writing the outcome: the CLI waits for no lock, so it asks again.
    testing::CliResult row;
    zembrit::testing::eventually(
        [&] {
          row = testing::sqlite3_cli(engine.folders.db_path, "SELECT name, via, printer_name, options_copies FROM print_jobs");
          return !row.out.empty();
        },
        zembrit::testing::kPatience, [] { QTest::qWait(50); });
    EXPECT_EQ(row.out.substr(0, row.out.find('\n')), "report.pdf|ui|Office|1") << row.err;
    // The table lists the job once the panel has taken up the refresh.
    const bool listed = zembrit::testing::eventually(
        [&] {
          panel->render();
          const auto& rows = panel->task_table()->delegate().rows;
          return !rows.empty() && rows[0].name == "report.pdf";
        },
        zembrit::testing::kPatience, [] { QTest::qWait(20); });
    EXPECT_TRUE(listed) << logs.text();
    EXPECT_TRUE(logs.contains("Printing file: " + pdf.string()));
    EXPECT_TRUE(logs.contains("Printer: Office, copies: 1, preset: Default, paper: A4"));
  }
  AppState::reset_global();
  io.stop();
  loop.join();
}

}  // namespace
}  // namespace zembrit::ui

int main(int argc, char** argv) {
  return zembrit::ui::run_qt_tests(argc, argv);
}
