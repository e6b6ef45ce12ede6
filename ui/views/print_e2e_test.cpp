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

#include "async/blocking.h"
#include "context/context.h"
#include "executor/deps.h"
#include "ops/deps.h"
#include "database/database.h"
#include "views/job_dialogs.h"
#include "views/task_table.h"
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
#include "types/blob_store.h"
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

// A private cupsd with the queue "Office", the engine's pieces and a running job loop whose script
// (when a test writes one first) reports its hooks.
class PrintFromTheWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cups.ok()) << cups.error();
    ASSERT_TRUE(cups.add_ppd_queue("Office"));
    winprint::test::use_built_pdfium();
    office.name = "Office";
    office.state = "idle";
    office = *database::save_printer(engine.db, office);
    engine.printers->upsert(office);
    std::filesystem::create_directories(engine.folders.scripts_dir);
  }
  void start_loop() {
    std::string root = url::from_file_path(engine.folders.scripts_dir)->as_str();
    if (root.back() != '/') root += '/';
    boost::asio::co_spawn(io, reactor::run_job_loop(root, testing::job_loop_deps(engine)), boost::asio::detached);
    loop = std::thread([&] { io.run(); });
  }
  void TearDown() override {
    AppState::reset_global();
    io.stop();
    if (loop.joinable()) loop.join();
    (void)async::wait_blocking_calls(io, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }
  std::string sql(const std::string& statement) {
    // The job loop may be writing: the CLI waits for no lock, so it asks again.
    testing::CliResult row;
    zembrit::testing::eventually(
        [&] {
          row = testing::sqlite3_cli(engine.folders.db_path, statement);
          return row.exit_code == 0;
        },
        zembrit::testing::kPatience, [] { QTest::qWait(50); });
    return row.out;
  }

  testing::PrivateCupsd cups;
  platform::ScopedKnownFolders folders{platform::unavailable_known_folders()};
  testing::TempDir dir;
  testing::TestEngine engine{dir.path()};
  Printer office;
  boost::asio::io_context io;
  std::thread loop;
};

TEST_F(PrintFromTheWindow, ReachesTheQueueAndTheTable) {
  start_loop();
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
}

// A job kept for the user's confirmation prints with "Print Now", once and through its hooks,
// however often the user clicks; a failed one, moved to a queue that exists, prints with
// "Print Now" again.
TEST_F(PrintFromTheWindow, KeptAndFailedJobsPrintWithPrintNow) {
  testing::write_file(engine.folders.scripts_dir / "index.ts", R"(
export default {
  async created(job: any) { zembrit.info(`hook created ${job.id}`); },
  async queue(job: any) { zembrit.info(`hook queue ${job.id}`); },
};
)");
  start_loop();
  auto kept_job = [&](const std::string& name, const std::string& printer, const std::string& status) {
    PrintJob job;
    job.name = name;
    job.printer_name = printer;
    job.status = status;
    job.via = "api";
    auto document = document::from_url_or_path("data:application/vnd.cups-raw," + name);
    EXPECT_TRUE(document && document::store(*document, engine.folders.blobs_dir));
    job.document = *document;
    EXPECT_TRUE(database::save_print_job(engine.db, job));
    return job.id;
  };
  const std::int64_t kept = kept_job("KEPT", "Office", "pending");
  const std::int64_t failed = kept_job("MOVED", "Gone", "failed");
  AppState& state = AppState::init(window_deps(engine));
  start_background_tasks(state);
  testing::LogCapture logs;
  ContentPanel panel;
  for (int click = 0; click < 3; ++click) panel.on_row_action(RowAction::PrintNow, kept);
  auto captured = cups.wait_for_jobs(1, std::chrono::seconds(60));
  ASSERT_TRUE(captured) << captured.error().message << logs.text();
  EXPECT_EQ((*captured)[0].data, "KEPT");
  ASSERT_TRUE(zembrit::testing::eventually([&] { return sql(fmt::format("SELECT status FROM print_jobs WHERE id = {}", kept)) == "completed\n"; },
                                           zembrit::testing::kPatience, [] { QTest::qWait(20); }))
      << logs.text();
  const auto messages = logs.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), fmt::format("hook created {}", kept)), 1) << logs.text();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), fmt::format("hook queue {}", kept)), 1) << logs.text();

  ASSERT_TRUE(move_job(state.job_submission(), failed, "Office"));
  panel.on_row_action(RowAction::PrintNow, failed);
  captured = cups.wait_for_jobs(2, std::chrono::seconds(60));
  ASSERT_TRUE(captured) << captured.error().message << logs.text();
  EXPECT_EQ((*captured)[1].data, "MOVED");
  // Only these two went to the printer.
  ASSERT_TRUE(zembrit::testing::eventually([&] { return sql(fmt::format("SELECT status FROM print_jobs WHERE id = {}", failed)) == "completed\n"; },
                                           zembrit::testing::kPatience, [] { QTest::qWait(20); }))
      << logs.text();
  EXPECT_EQ(cups.captured().size(), 2u);
}

}  // namespace
}  // namespace zembrit::ui

int main(int argc, char** argv) {
  return zembrit::ui::run_qt_tests(argc, argv);
}
