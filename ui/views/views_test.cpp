// The views over a real temporary database and the engine's pieces, under the offscreen platform.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QHeaderView>
#include <QImage>
#include <QTimer>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "async/mutex.h"
#include "database/database.h"
#include "executor/job_control.h"
#include "platform/folders.h"
#include "shell/assets.h"
#include "shell/runtime.h"
#include "shell/theme.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "ui/state/app_state.h"
#include "ui/state/window_deps_test_util.h"
#include "views/content_panel.h"
#include "views/default_preset.h"
#include "views/print_dialog.h"
#include "views/sidebar.h"
#include "views/sidebar_event.h"
#include "views/task_table.h"
#include "views/title_bar.h"
#include "views/widgets.h"
#include "shell/qt_test_main.h"
#include "tests/support/contrast.h"

namespace zembrit::ui {
namespace {

using zembrit::testing::contrast;

using testing::LogCapture;
using testing::sqlite3_cli;

struct ManagerCalls {
  std::vector<std::pair<std::string, bool>> enabled;
  std::vector<PrintPreset> shared;
};

class RecordingPrinterManager : public PrinterManager {
 public:
  explicit RecordingPrinterManager(std::shared_ptr<ManagerCalls> calls) : calls_(std::move(calls)) {}
  boost::asio::awaitable<void> set_printer_enabled(std::string name, bool enabled) override {
    calls_->enabled.emplace_back(std::move(name), enabled);
    co_return;
  }
  boost::asio::awaitable<Result<>> share_preset(PrintPreset preset) override {
    calls_->shared.push_back(std::move(preset));
    co_return Result<>{};
  }

 private:
  std::shared_ptr<ManagerCalls> calls_;
};

// Refuses every preset share, as the service does for a preset without printer.
class RefusingPrinterManager : public PrinterManager {
 public:
  boost::asio::awaitable<void> set_printer_enabled(std::string, bool) override { co_return; }
  boost::asio::awaitable<Result<>> share_preset(PrintPreset) override { co_return fail("预设没有关联打印机"); }
};

class ViewsTest : public ::testing::Test {
 protected:
  void TearDown() override { AppState::reset_global(); }
  Printer add_printer(const std::string& name, const std::string& state = "idle", bool saved = true) {
    Printer p;
    p.name = name;
    p.state = state;
    if (saved) {
      auto stored = database::save_printer(engine.db, p);
      EXPECT_TRUE(stored);
      p = *stored;
    }
    engine.printers->upsert(p);
    return p;
  }
  void add_preset(const std::string& name, bool is_default, std::optional<std::string> printer = {},
                  std::uint32_t copies = 1, std::string media = "A4") {
    PrintPreset preset;
    preset.name = name;
    preset.is_default = is_default;
    preset.printer = std::move(printer);
    preset.options.copies = copies;
    preset.options.media_size = std::move(media);
    ASSERT_TRUE(database::save_preset(engine.db, preset));
  }
  std::string sql(const std::string& statement) {
    auto r = sqlite3_cli(engine.folders.db_path, statement);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // The window's state; each sharing switch asks `managers` for its printer manager.
  AppState& start() {
    return AppState::init(window_deps(engine, [this]() -> std::unique_ptr<PrinterManager> {
      return managers ? managers() : nullptr;
    }));
  }

  testing::TempDir dir;
  platform::ScopedKnownFolders folders{platform::unavailable_known_folders()};
  testing::TestEngine engine{dir.path()};
  PrinterSharing::ManagerSource managers;
};

TEST_F(ViewsTest, CopiesAreSavedIntoThePresetWhenTheInputLosesFocus) {
  add_printer("Lab");
  add_preset("Office", true, "Lab", 2, "Letter");
  start();
  LogCapture logs;
  QWidget window;
  auto* panel = new ContentPanel(&window);
  auto* other = new QLineEdit(&window);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_TRUE(logs.contains("🎯 [SMART UPDATE] Preset changed from None to Some(1), updating controls"));
  EXPECT_TRUE(logs.contains("🎯 [CONTROL UPDATE] Setting paper size to index 2 (Letter)"));
  EXPECT_EQ(panel->copies_input()->text(), "2");
  struct Case {
    const char* typed;
    const char* stored;
  } cases[] = {{"5", "5"}, {"-5", "1"}, {"abc", "1"}, {"+7", "7"}};
  for (const Case& c : cases) {
    panel->copies_input()->setFocus();
    ASSERT_TRUE(zembrit::testing::eventually([&] { return panel->copies_input()->hasFocus(); }, zembrit::testing::kPatience,
                                    [] { QTest::qWait(10); }));
    panel->copies_input()->selectAll();
    const std::string before = sql("SELECT options_copies, updated_at FROM presets WHERE name = 'Office'");
    QTest::keyClicks(panel->copies_input(), c.typed);
    // Typing alone saves nothing.
    EXPECT_EQ(sql("SELECT options_copies, updated_at FROM presets WHERE name = 'Office'"), before) << c.typed;
    QTest::keyClick(panel->copies_input(), Qt::Key_Tab);
    other->setFocus();
    EXPECT_EQ(sql("SELECT options_copies FROM presets WHERE name = 'Office'"), std::string(c.stored) + "\n")
        << c.typed;
    panel->render();
  }
  // Rendering again with the same preset does not reload the controls.
  panel->copies_input()->setText("9");
  panel->render();
  EXPECT_EQ(panel->copies_input()->text(), "9");
}

// The jobs the row menu acts on, saved as producers save them.
std::int64_t save_job(const database::Database& db, const std::string& name, const std::string& status,
                      std::optional<std::string> error = {}, std::string blob = "doc.prn") {
  PrintJob job;
  job.name = name;
  job.printer_name = "Lab";
  job.status = status;
  job.error = std::move(error);
  job.document.path = std::move(blob);
  job.document.mime_type = "application/vnd.cups-raw";
  job.via = "api";
  job.options.copies = 3;
  job.options.duplex = true;
  job.options.media_size = "Letter";
  job.new_record = true;
  EXPECT_TRUE(database::save_print_job(db, job));
  return job.id;
}

// Until the UI runtime's task has reported back to the UI thread.
bool settles(const std::function<bool()>& done) {
  return zembrit::testing::eventually(done, zembrit::testing::kPatience, [] { QTest::qWait(10); });
}

// "Print Now" puts a kept job (and a failed one) on the print queue once per release; "Cancel"
// ends a job that has not started printing and says what happens to one that prints. The log
// lines of the row menu stay; the rows and the sidebar's counts follow at once.
TEST_F(ViewsTest, PrintNowReleasesKeptJobsAndCancelEndsThemBeforePrinting) {
  add_printer("Lab");
  const std::int64_t kept = save_job(engine.db, "kept.pdf", "pending");
  const std::int64_t failed = save_job(engine.db, "failed.pdf", "failed", "not accepting jobs");
  const std::int64_t printing = save_job(engine.db, "printing.pdf", "processing");
  const std::int64_t waiting = save_job(engine.db, "waiting.pdf", "queued");
  AppState& state = start();
  ContentPanel panel;
  auto status_of = [&](std::int64_t id) { return sql(fmt::format("SELECT status FROM print_jobs WHERE id = {}", id)); };
  auto row_status = [&](std::int64_t id) {
    for (const auto& task : state.print_tasks.get())
      if (task.id == id) return task.status;
    return std::string("(no row)");
  };
  auto queued_ids = [&] {
    auto receiver = zembrit::testing::run_task(engine.jobs.receiver->lock());
    std::vector<std::int64_t> ids;
    while (auto job = receiver->try_receive()) ids.push_back(job->id);
    return ids;
  };
  EXPECT_EQ(state.job_stats.get().pending, 1);
  LogCapture logs;

  panel.on_row_action(RowAction::PrintNow, kept);
  ASSERT_TRUE(settles([&] { return row_status(kept) == "queued"; })) << row_status(kept);
  EXPECT_EQ(status_of(kept), "queued\n");
  EXPECT_EQ(state.job_stats.get().pending, 0);
  // A second click while it is queued does nothing.
  panel.on_row_action(RowAction::PrintNow, kept);
  panel.on_row_action(RowAction::PrintNow, failed);
  ASSERT_TRUE(settles([&] { return row_status(failed) == "queued"; }));
  EXPECT_EQ(sql(fmt::format("SELECT error IS NULL FROM print_jobs WHERE id = {}", failed)), "1\n");
  EXPECT_EQ(queued_ids(), (std::vector<std::int64_t>{kept, failed}));
  EXPECT_TRUE(logs.contains("Reprinting task: kept.pdf"));
  EXPECT_TRUE(logs.contains("Reprinting task: failed.pdf"));

  panel.on_row_action(RowAction::CancelPrint, waiting);
  EXPECT_EQ(status_of(waiting), "canceled\n");
  EXPECT_EQ(row_status(waiting), "canceled");
  EXPECT_TRUE(panel.job_notice()->isVisibleTo(&panel));
  EXPECT_EQ(panel.job_notice()->text().toStdString(),
            "\"waiting.pdf\" was canceled before printing: nothing was sent to the printer.");
  EXPECT_TRUE(logs.contains("Canceling print for task: " + std::to_string(waiting)));
  // A canceled job that the loop finds on the queue later is passed over.
  EXPECT_TRUE(executor::skips_job(engine.db, waiting));

  // A printing job is not stopped: the window says so, and the job goes on.
  panel.on_row_action(RowAction::CancelPrint, printing);
  EXPECT_EQ(status_of(printing), "processing\n");
  EXPECT_NE(panel.job_notice()->text().toStdString().find("\"printing.pdf\" is already printing and cannot be canceled here"),
            std::string::npos);
  // Neither Print Now nor Cancel is offered for a job that has ended.
  EXPECT_FALSE(offers_print_now("canceled"));
  EXPECT_FALSE(offers_print_now("completed"));
  EXPECT_TRUE(offers_print_now("failed"));
}

QWidget* top_level(const char* id) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == id && w->isVisible()) return w;
  return nullptr;
}

std::string detail(QWidget* dialog, const std::string& label) {
  auto* text = dialog->findChild<QLabel*>(QString::fromStdString("detail-" + label));
  return text ? text->text().toStdString() : "(none)";
}

// Open Details, Properties, Duplicate, Delete and Change Printer each do what their label says.
TEST_F(ViewsTest, RowMenuItemsShowCopyDeleteAndMoveTheJob) {
  add_printer("Lab");
  add_printer("Front");
  const std::int64_t failed = save_job(engine.db, "report.pdf", "failed", "not accepting jobs");
  const std::int64_t waiting = save_job(engine.db, "waiting.pdf", "queued", {}, "own.prn");
  zembrit::testing::write_file(engine.folders.blobs_dir / "doc.prn", "DOC");
  zembrit::testing::write_file(engine.folders.blobs_dir / "own.prn", "OWN");
  start();
  QWidget window;
  auto* panel = new ContentPanel(&window);
  window.show();
  LogCapture logs;

  // The failed job's reason shows where its status is (newest first: it is the second row).
  QAbstractItemModel* model = panel->task_table()->model();
  EXPECT_EQ(model->data(model->index(1, 5), Qt::ToolTipRole).toString().toStdString(), "failed: not accepting jobs");

  panel->on_row_action(RowAction::OpenDetail, failed);
  QWidget* details = top_level("job-details");
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(detail(details, "Name"), "report.pdf");
  EXPECT_EQ(detail(details, "Printer"), "Lab");
  EXPECT_EQ(detail(details, "Status"), "failed: not accepting jobs");
  EXPECT_EQ(detail(details, "Source"), "api");
  EXPECT_EQ(detail(details, "Copies"), "3");
  EXPECT_NE(detail(details, "Options").find("Duplex Yes"), std::string::npos) << detail(details, "Options");
  EXPECT_TRUE(logs.contains("Opening details for task: " + std::to_string(failed)));
  details->close();

  panel->on_row_action(RowAction::TaskProperties, failed);
  QWidget* properties = top_level("job-properties");
  ASSERT_NE(properties, nullptr);
  EXPECT_EQ(detail(properties, "Paper Size"), "Letter");
  EXPECT_EQ(detail(properties, "Duplex"), "Yes");
  properties->close();

  // Duplicate: a new job of the same document and options, kept until Print Now.
  panel->on_row_action(RowAction::DuplicateTask, failed);
  EXPECT_EQ(sql("SELECT name, status, document_url, options_copies, options_duplex, options_media_size, error IS NULL "
                "FROM print_jobs ORDER BY id DESC LIMIT 1"),
            "report.pdf|pending|doc.prn|3|1|Letter|1\n");
  EXPECT_EQ(AppState::global().print_tasks.get().size(), 3u);

  // Change Printer: a kept or failed job moves; a queued one is on the queue already.
  panel->on_row_action(RowAction::ChangePrinter, failed);
  QWidget* move = top_level("job-printer-dialog");
  ASSERT_NE(move, nullptr);
  move->findChild<QComboBox*>("job-printer-select")->setCurrentText("Front");
  QTest::mouseClick(move->findChild<QPushButton*>("accept"), Qt::LeftButton);
  EXPECT_EQ(sql(fmt::format("SELECT printer_name, printer_id > 0 FROM print_jobs WHERE id = {}", failed)), "Front|1\n");
  panel->on_row_action(RowAction::ChangePrinter, waiting);
  EXPECT_EQ(top_level("job-printer-dialog"), nullptr);
  EXPECT_NE(panel->job_notice()->text().toStdString().find("only a job that is kept (pending) or failed can move"),
            std::string::npos);

  // A queued job is on the print queue: it is canceled first. Delete asks first; "Cancel" keeps
  // the job, "Delete" removes it and its document once no other job uses that document.
  panel->on_row_action(RowAction::DeleteTask, waiting);
  EXPECT_EQ(top_level("job-delete-confirm"), nullptr);
  EXPECT_EQ(panel->job_notice()->text().toStdString(),
            "\"waiting.pdf\" is waiting on the print queue; cancel it first, then delete it.");
  panel->on_row_action(RowAction::CancelPrint, waiting);
  panel->on_row_action(RowAction::DeleteTask, waiting);
  QWidget* confirm = top_level("job-delete-confirm");
  ASSERT_NE(confirm, nullptr);
  confirm->close();
  EXPECT_EQ(sql(fmt::format("SELECT COUNT(*) FROM print_jobs WHERE id = {}", waiting)), "1\n");
  panel->on_row_action(RowAction::DeleteTask, waiting);
  QTest::mouseClick(top_level("job-delete-confirm")->findChild<QPushButton*>("accept"), Qt::LeftButton);
  EXPECT_EQ(sql(fmt::format("SELECT COUNT(*) FROM print_jobs WHERE id = {}", waiting)), "0\n");
  EXPECT_FALSE(std::filesystem::exists(engine.folders.blobs_dir / "own.prn"));
  panel->on_row_action(RowAction::DeleteTask, failed);
  QTest::mouseClick(top_level("job-delete-confirm")->findChild<QPushButton*>("accept"), Qt::LeftButton);
  EXPECT_TRUE(std::filesystem::exists(engine.folders.blobs_dir / "doc.prn"));  // the duplicate's too
  EXPECT_EQ(AppState::global().print_tasks.get().size(), 1u);
}

TEST_F(ViewsTest, PrinterSwitchWritesTheDatabaseTheRegistryAndTheResponder) {
  auto calls = std::make_shared<ManagerCalls>();
  managers = [calls] { return std::make_unique<RecordingPrinterManager>(calls); };
  const Printer office = add_printer("Office");
  add_printer("Draft A", "idle", false);  // never saved: id 0
  add_printer("Draft B", "idle", false);
  {
    auto services = engine.shared_printers->blocking_lock();
    for (const char* name : {"Office", "Draft B"}) {
      AirPrinterService service;
      service.name = name;
      (*services)[name] = service;
    }
  }
  AppState& state = start();
  state.set_sidebar_selection(FocusGroup::Printer, "Office");
  ContentPanel panel;
  ASSERT_TRUE(state.header_data.get().is_printer());
  LogCapture logs;
  const auto before = state.background_tasks.size();
  panel.airprint_switch()->click();
  EXPECT_TRUE(state.header_data.get().printer->get().shared);  // at once
  EXPECT_TRUE(logs.contains("[DEBUG] Immediately updated header_data printer Office shared status to true"));
  EXPECT_TRUE(logs.contains(fmt::format("🚀 [TASK MANAGER] Spawned background task, total tasks: {}", before + 1)));
  ASSERT_TRUE(logs.wait_for(fmt::format("Database update completed for printer_id: {}, enabled: true", office.id)));
  EXPECT_EQ(sql("SELECT shared FROM printers WHERE name = 'Office'"), "1\n");
  EXPECT_EQ(calls->enabled, (std::vector<std::pair<std::string, bool>>{{"Office", true}}));

  // Two never-saved printers: the one named is switched, inserted, and keeps its new id, so a
  // second switch updates instead of failing on the unique name.
  panel.on_printer_share_toggled(true, 0, "Draft B");
  ASSERT_TRUE(logs.wait_for("Database update completed for printer_id: 0, enabled: true"));
  EXPECT_EQ(sql("SELECT shared, path, length(uuid) FROM printers WHERE name = 'Draft B'"), "1|/printers/Draft B|36\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM printers WHERE name = 'Draft A'"), "0\n");
  std::int64_t new_id = 0;
  for (const auto& p : engine.printers->snapshot())
    if (p.name == "Draft B") new_id = p.id;
  ASSERT_GT(new_id, 0);
  panel.on_printer_share_toggled(false, new_id, "Draft B");
  ASSERT_TRUE(logs.wait_for(fmt::format("Database update completed for printer_id: {}, enabled: false", new_id)));
  EXPECT_EQ(sql("SELECT shared FROM printers WHERE name = 'Draft B'"), "0\n");

  // Not advertised: the database holds the new flag, the responder is not asked.
  panel.on_printer_share_toggled(true, 0, "Draft A");
  ASSERT_TRUE(logs.wait_for("Failed to toggle printer sharing in database: Printer Draft A not found"));
  // Gone from the registry: nothing is written.
  panel.on_printer_share_toggled(true, 4242, "Gone");
  ASSERT_TRUE(logs.wait_for("Failed to toggle printer sharing in database: Printer 4242 not found"));
  EXPECT_EQ(calls->enabled.size(), 3u);
}

TEST_F(ViewsTest, PresetSwitchSharesThePresetThroughTheManager) {
  auto calls = std::make_shared<ManagerCalls>();
  managers = [calls] { return std::make_unique<RecordingPrinterManager>(calls); };
  add_printer("Lab");
  add_preset("Office", true, "Lab");
  start();
  ContentPanel panel;
  LogCapture logs;
  panel.airprint_switch()->click();
  ASSERT_TRUE(zembrit::testing::eventually([&] { return calls->shared.size() == 1; }, zembrit::testing::kPatience,
                                  [] { QTest::qWait(10); }));
  EXPECT_TRUE(calls->shared[0].shared);
  EXPECT_EQ(sql("SELECT shared FROM presets WHERE name = 'Office'"), "1\n");
  EXPECT_FALSE(panel.airprint_switch()->is_on());  // shows the stored state only after a reload
}

// A fresh install's Default preset names no printer: the card's printer dropdown shows none, and
// a share that fails leaves the preset unshared, the switch off and the failure readable.
TEST_F(ViewsTest, APresetShareThatFailsLeavesThePresetUnsharedAndTheSwitchOff) {
  managers = [] { return std::make_unique<RefusingPrinterManager>(); };
  add_printer("Front");
  add_printer("Lab");
  add_preset("Default", true);
  AppState& state = start();
  QWidget window;
  window.resize(900, 400);
  auto* panel = new ContentPanel(&window);
  panel->resize(900, 400);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(panel->printer_dropdown()->currentIndex(), -1);
  EXPECT_EQ(panel->printer_dropdown()->currentText(), "");
  EXPECT_EQ(panel->printer_dropdown()->count(), 2);
  Switch* airprint = panel->airprint_switch();
  ASSERT_TRUE(airprint->isVisible());
  ASSERT_FALSE(airprint->is_on());
  QTest::mouseClick(airprint, Qt::LeftButton);
  auto* message = panel->findChild<QLabel*>("sharing-error");
  ASSERT_TRUE(message);
  ASSERT_TRUE(zembrit::testing::eventually([&] { return message->isVisible(); }, zembrit::testing::kPatience, [] { QTest::qWait(10); }));
  // In the window's own language (the log keeps the engine's words).
  EXPECT_EQ(message->text().toStdString(),
            "Failed to toggle preset sharing: Failed to share preset: the preset has no printer; choose its printer first");
  EXPECT_EQ(sql("SELECT shared FROM presets WHERE name = 'Default'"), "0\n");
  // Over the renders and reloads that follow, the switch stays off.
  ASSERT_TRUE(zembrit::testing::eventually([&] {
    panel->render();
    return !state.preset_map.get().at("Default").get().shared;
  }, zembrit::testing::kPatience, [] { QTest::qWait(10); }));
  state.refresh_presets();
  panel->render();
  EXPECT_FALSE(airprint->is_on());
  EXPECT_EQ(panel->printer_dropdown()->currentIndex(), -1);
  // A font with the glyphs of the program's Chinese texts is installed, so they are not boxes.
  EXPECT_FALSE(QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty());
  const auto artifacts = testing::build_dir() / "artifacts";
  std::filesystem::create_directories(artifacts);
  window.grab().save(QString::fromStdString((artifacts / "preset-share-failed.png").string()));
}

// Text typed into the preset search field stays there over the renders.
TEST_F(ViewsTest, ThePresetSearchFieldKeepsWhatIsTyped) {
  add_preset("Default", true);
  add_preset("Labels", false);
  add_preset("Office", false);
  start();
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* sidebar = new SidebarPanel;
  layout->addWidget(sidebar);
  auto* other = new QLineEdit;
  layout->addWidget(other);
  window.resize(240, 500);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QComboBox* dropdown = sidebar->preset_dropdown();
  ASSERT_EQ(dropdown->currentText(), "Default");
  dropdown->setFocus(Qt::MouseFocusReason);
  QLineEdit* search = dropdown->lineEdit();
  ASSERT_TRUE(search);
  search->selectAll();
  QTest::keyClicks(search, "Off");
  for (int i = 0; i < 3; ++i) {
    sidebar->render();
    QApplication::processEvents();
  }
  EXPECT_TRUE(search->text().startsWith("Off")) << search->text().toStdString();
  QTest::keyClicks(search, "x");
  sidebar->render();
  EXPECT_EQ(search->text(), "Offx");
  // Once the field is left, it shows the current preset again.
  other->setFocus(Qt::MouseFocusReason);
  sidebar->render();
  EXPECT_EQ(search->text(), "Default");
}

// The print dialog: the first focus is on its first control, "Print" is the default button (Save
// is not), Escape closes it without printing.
TEST_F(ViewsTest, PrintIsTheDialogsDefaultButtonAndEscapeCloses) {
  add_printer("Lab");
  add_preset("Default", true, "Lab");
  start();
  QWidget window;
  window.resize(800, 700);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  PrintDialog* dialog = PrintDialog::open(&window);
  QApplication::setActiveWindow(dialog);
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
  ASSERT_TRUE(QApplication::focusWidget());
  EXPECT_EQ(QApplication::focusWidget()->objectName(), "printer-select");
  auto* print = dialog->findChild<QPushButton*>("print-button");
  auto* save = dialog->findChild<QPushButton*>("save-preset");
  ASSERT_TRUE(print && save);
  EXPECT_TRUE(print->isDefault());
  EXPECT_FALSE(save->isDefault() || save->autoDefault());
  QPointer<PrintDialog> open = dialog;
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_TRUE(!open || !open->isVisible());
  EXPECT_EQ(sql("SELECT count(*) FROM print_jobs"), "0\n");
}

// A control's look while it has the focus, and without it (the focus is given back).
std::pair<QImage, QImage> focused_and_not(QWidget* control) {
  const QImage focused = control->grab().toImage();
  QWidget* window = control->window();
  control->clearFocus();
  QApplication::processEvents();
  const QImage unfocused = control->grab().toImage();
  window->activateWindow();
  control->setFocus();
  QApplication::processEvents();
  return {focused, unfocused};
}

// The print dialog opens with the focus on its first control, and that control shows it at once,
// before any key is pressed. The screens are kept in <build>/artifacts.
TEST_F(ViewsTest, TheDialogOpensWithItsFocusMarked) {
  add_printer("Lab");
  add_preset("Default", true, "Lab");
  start();
  const auto artifacts = testing::build_dir() / "artifacts";
  std::filesystem::create_directories(artifacts);
  QWidget window;
  window.resize(800, 700);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
    const char* name = mode == ThemeMode::Dark ? "dark" : "light";
    apply_theme(mode);
    QPointer<PrintDialog> dialog = PrintDialog::open(&window);
    QApplication::setActiveWindow(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog)) << name;
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus) << name;
    EXPECT_EQ(focus->objectName(), "printer-select") << name;
    const auto picture = artifacts / fmt::format("offscreen-print-dialog-opens-focused-{}.png", name);
    dialog->grab().save(QString::fromStdString(picture.string()));
    const auto [focused, unfocused] = focused_and_not(focus);
    EXPECT_NE(focused, unfocused) << name << ": the first control shows no focus mark";
    dialog->reject();
    QApplication::processEvents();
  }
  apply_theme(ThemeMode::Light);
}

// A focused switch draws a mark of its own, on and off and in both themes: the pixels the focus
// changes are mostly of a colour apart from the switch's track (a ring in the track's own colour
// would only make the track look bigger).
TEST_F(ViewsTest, AFocusedSwitchIsMarkedOnAndOff) {
  const auto artifacts = testing::build_dir() / "artifacts";
  std::filesystem::create_directories(artifacts);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* sw = new Switch("test-switch", "Print in color");
  layout->addWidget(sw);
  layout->addWidget(new QLineEdit);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
    apply_theme(mode);
    for (bool on : {true, false}) {
      const std::string name = fmt::format("{}-{}", mode == ThemeMode::Dark ? "dark" : "light", on ? "on" : "off");
      sw->set_on(on);
      sw->setFocus(Qt::TabFocusReason);
      QApplication::processEvents();
      ASSERT_TRUE(sw->hasFocus()) << name;
      const auto [focused, unfocused] = focused_and_not(sw);
      focused.save(QString::fromStdString((artifacts / ("switch-focused-" + name + ".png")).string()));
      unfocused.save(QString::fromStdString((artifacts / ("switch-unfocused-" + name + ".png")).string()));
      ASSERT_EQ(focused.size(), unfocused.size());
      // The track's colour, left of the knob when on, right of it when off.
      const QColor track = unfocused.pixelColor(on ? 10 : 30, unfocused.height() / 2);
      std::map<QRgb, int> changed;
      for (int y = 0; y < focused.height(); ++y)
        for (int x = 0; x < focused.width(); ++x)
          if (focused.pixel(x, y) != unfocused.pixel(x, y)) ++changed[focused.pixel(x, y)];
      ASSERT_FALSE(changed.empty()) << name << ": no focus mark";
      const auto mark = std::max_element(changed.begin(), changed.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
      const QColor colour = QColor::fromRgb(mark->first);
      const int distance = std::max({std::abs(colour.red() - track.red()), std::abs(colour.green() - track.green()),
                                     std::abs(colour.blue() - track.blue())});
      EXPECT_GE(distance, 80) << name << ": the mark " << colour.name().toStdString() << " is the track's colour "
                              << track.name().toStdString();
    }
  }
  apply_theme(ThemeMode::Light);
}

// What shows where an input is stands out in the dark theme as it does in the light one: the file
// chooser's "File name" field's edge against the field, and the track of a switch that is off
// against the window around it. The light forms reach a contrast of 1.69 (the track) and more;
// the dark ones must reach as much. The pictures are kept in <build>/artifacts.
TEST_F(ViewsTest, TheFileNameFieldAndAnOffSwitchShowTheirEdgesInBothThemes) {
  constexpr double kReadable = 1.65;
  const auto artifacts = testing::build_dir() / "artifacts";
  std::filesystem::create_directories(artifacts);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* sw = new Switch("airprint-switch", "AirPrint");
  layout->addWidget(sw);
  window.resize(300, 100);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
    const char* name = mode == ThemeMode::Dark ? "dark" : "light";
    apply_theme(mode);
    QApplication::processEvents();

    const QImage around_switch = window.grab().toImage();
    around_switch.save(QString::fromStdString((artifacts / fmt::format("offscreen-switch-off-{}.png", name)).string()));
    // Right of the knob, which sits on the left while the switch is off.
    const QPoint track_at = sw->mapTo(&window, QPoint(30, sw->height() / 2));
    const QColor track = around_switch.pixelColor(track_at);
    const QColor background = around_switch.pixelColor(sw->mapTo(&window, QPoint(1, 1)));
    EXPECT_EQ(background, theme().background) << name;
    EXPECT_GE(contrast(track, background), kReadable)
        << name << ": the track " << track.name().toStdString() << " on " << background.name().toStdString();

    const std::unique_ptr<QFileDialog> chooser =
        make_file_chooser(&window, "Choose file to print", {"PDF documents (*.pdf)", "All files (*)"});
    chooser->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(chooser.get())) << name;
    auto* field = chooser->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_TRUE(field) << name << ": Qt's own chooser has no \"File name\" field";
    // Unfocused: a focused field's edge is the focus colour.
    field->clearFocus();
    QApplication::processEvents();
    ASSERT_FALSE(field->hasFocus()) << name;
    const QImage image = chooser->grab().toImage();
    image.save(QString::fromStdString((artifacts / fmt::format("offscreen-file-chooser-{}.png", name)).string()));
    const QRect box(field->mapTo(chooser.get(), QPoint(0, 0)), field->size());
    const QColor inside = image.pixelColor(box.right() - 4, box.center().y());
    // The edge's line: the best of the field's first two rows, taken in the middle.
    QColor edge = image.pixelColor(box.center().x(), box.top());
    if (const QColor next = image.pixelColor(box.center().x(), box.top() + 1); contrast(next, inside) > contrast(edge, inside))
      edge = next;
    EXPECT_GE(contrast(edge, inside), kReadable)
        << name << ": the edge " << edge.name().toStdString() << " on " << inside.name().toStdString();
    chooser->reject();
  }
  apply_theme(ThemeMode::Light);
}

TEST_F(ViewsTest, DefaultPresetMovesInOneTransaction) {
  add_preset("A", true);
  add_preset("B", true);  // two defaults in the table
  add_preset("C", false);
  AppState& state = start();
  LogCapture logs;
  ASSERT_TRUE(set_default_preset(state, "C"));
  EXPECT_TRUE(logs.contains("Updated preset 'A' is_default to false in memory"));
  EXPECT_TRUE(logs.contains("Updated preset 'B' is_default to false in memory"));
  EXPECT_TRUE(logs.contains("Updated preset 'C' is_default to true in memory"));
  EXPECT_EQ(sql("SELECT name FROM presets WHERE is_default = 1"), "C\n");
  EXPECT_EQ(state.default_preset_name, "C");
  ASSERT_TRUE(state.default_preset_entity.get());
  EXPECT_EQ(state.default_preset_entity.get()->name, "C");
  auto missing = set_default_preset(state, "c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Preset 'c' not found in memory");
  // A write that fails part-way changes no row.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON presets WHEN NEW.name = 'B' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = set_default_preset(state, "A");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(logs.contains("Failed to save preset 'B' to database: "));
  EXPECT_EQ(sql("SELECT name FROM presets WHERE is_default = 1"), "C\n");
}

TEST_F(ViewsTest, SidebarCountsOrderAndSelectionEvents) {
  for (auto [name, state] : {std::pair{"zeta", "printing"}, {"Alpha", "idle"}, {"beta", "ready"},
                             {"gamma", "Idle"}, {"delta", "busy"}})
    add_printer(name, state);
  const char* statuses[] = {"pending", "pending", "queued", "completed", "failed"};
  for (const char* s : statuses) {
    PrintJob job;
    job.status = s;
    ASSERT_TRUE(database::save_print_job(engine.db, job));
  }
  add_preset("Office", true);
  AppState& state = start();
  state.refresh_tasks();
  SidebarPanel sidebar;
  std::vector<SidebarSelectionEvent> events;
  sidebar.set_selection_handler([&](const SidebarSelectionEvent& e) {
    events.push_back(e);
    EXPECT_EQ(state.focus_group, std::holds_alternative<PrinterSelected>(e.value) ? FocusGroup::Printer
                                 : std::holds_alternative<PresetSelected>(e.value) ? FocusGroup::Preset
                                                                                   : FocusGroup::TaskStatus);
  });
  sidebar.render();
  QTreeWidget* menu = sidebar.menu();
  ASSERT_EQ(menu->topLevelItemCount(), 3);
  auto texts = [&](int group) {
    std::vector<std::string> out;
    for (int i = 0; i < menu->topLevelItem(group)->childCount(); ++i)
      out.push_back(menu->topLevelItem(group)->child(i)->text(0).toStdString());
    return out;
  };
  EXPECT_EQ(texts(0), (std::vector<std::string>{"All (5)", "Pending (2)", "Queued (1)", "Completed (1)"}));
  EXPECT_EQ(texts(1), (std::vector<std::string>{"Alpha", "beta", "delta", "zeta", "gamma"}));
  EXPECT_EQ(texts(2), (std::vector<std::string>{"Office"}));
  LogCapture logs;
  sidebar.on_filter_clicked("Pending", 2);
  sidebar.on_filter_clicked("Pending", 2);
  sidebar.select_printer("delta", "busy");
  sidebar.select_preset("Office", true);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(debug_text(events[0]), "TaskFilterChanged { filter_type: \"Pending\", expected_count: 2 }");
  EXPECT_EQ(events[1], events[0]);
  EXPECT_EQ(debug_text(events[2]), "PrinterSelected { printer_name: \"delta\", printer_state: \"busy\" }");
  EXPECT_EQ(debug_text(events[3]), "PresetSelected { preset_name: \"Office\", is_default: true }");
  const auto messages = logs.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Filtered tasks by status: Pending"), 2);
  EXPECT_EQ(state.selected_preset, "Office");
}

// A filter change reads the job list once (it used to read it twice on the UI thread).
TEST_F(ViewsTest, AFilterChangeReadsTheJobListOnce) {
  for (const char* s : {"pending", "completed", "completed", "failed"}) {
    PrintJob job;
    job.status = s;
    ASSERT_TRUE(database::save_print_job(engine.db, job));
  }
  AppState& state = start();
  ContentPanel panel;
  SidebarPanel sidebar;
  sidebar.set_selection_handler([&](const SidebarSelectionEvent& e) { panel.on_sidebar_selection(e); });
  sidebar.render();
  for (const char* filter : {"Completed", "All", "Completed"}) {
    SCOPED_TRACE(filter);
    LogCapture logs;
    const std::uint64_t before = state.task_reads;
    sidebar.on_filter_clicked(filter, 2);
    EXPECT_EQ(state.task_reads, before + 1);
    const auto messages = logs.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("query: SELECT"); }),
              1)
        << logs.text();
  }
  EXPECT_EQ(state.print_tasks.get().size(), 2u);
}

TEST_F(ViewsTest, PresetDropdownFollowsRenamedPresets) {
  add_preset("A", true);
  add_preset("B", false);
  AppState& state = start();
  SidebarPanel sidebar;
  EXPECT_EQ(sidebar.preset_dropdown()->count(), 2);
  EXPECT_EQ(sidebar.preset_dropdown()->currentText(), "A");
  // The names change: the items are rebuilt, so the position names the same preset.
  state.preset_names.set({"B", "A", "C"});
  sidebar.render();
  ASSERT_EQ(sidebar.preset_dropdown()->count(), 3);
  EXPECT_EQ(sidebar.preset_dropdown()->currentText(), "A");
}

TEST_F(ViewsTest, AChosenSortStaysOverRendersAndOrdersNewRows) {
  add_printer("Lab");
  for (int pages : {3, 1, 2}) {
    PrintJob job;
    job.name = fmt::format("{} pages", pages);
    job.printer_name = "Lab";
    job.pages = pages;
    ASSERT_TRUE(database::save_print_job(engine.db, job));
  }
  AppState& state = start();
  QWidget window;
  window.resize(1000, 600);
  auto* panel = new ContentPanel(&window);
  panel->resize(1000, 600);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  TaskTable* table = panel->task_table();
  int resets = 0;
  QObject::connect(table->model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
  auto pages = [&] {
    std::vector<std::int64_t> out;
    for (int row = 0; row < table->model()->rowCount(); ++row)
      out.push_back(table->model()->index(row, 2).data().toLongLong());
    return out;
  };
  // A click on the "Pages" title: descending.
  QHeaderView* header = table->horizontalHeader();
  ASSERT_EQ(table->model()->headerData(2, Qt::Horizontal).toString(), "Pages");
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                    QPoint(header->sectionViewportPosition(2) + header->sectionSize(2) / 2, header->height() / 2));
  EXPECT_EQ(pages(), (std::vector<std::int64_t>{3, 2, 1}));
  // The frames that follow show the same rows: the order stays and the model is not reset.
  for (int frame = 0; frame < 5; ++frame) panel->render();
  state.refresh_tasks();  // the same rows read again
  panel->render();
  EXPECT_EQ(pages(), (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(resets, 0);
  // New rows come in the chosen order.
  for (int p : {5, 0}) {
    PrintJob job;
    job.name = "new";
    job.printer_name = "Lab";
    job.pages = p;
    ASSERT_TRUE(database::save_print_job(engine.db, job));
  }
  state.refresh_tasks();
  panel->render();
  EXPECT_EQ(pages(), (std::vector<std::int64_t>{5, 3, 2, 1, 0}));
  // Back to default: the task list's own order (newest first).
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                    QPoint(header->sectionViewportPosition(2) + header->sectionSize(2) / 2, header->height() / 2));
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                    QPoint(header->sectionViewportPosition(2) + header->sectionSize(2) / 2, header->height() / 2));
  PrintJob last;
  last.name = "last";
  last.printer_name = "Lab";
  last.pages = 4;
  ASSERT_TRUE(database::save_print_job(engine.db, last));
  state.refresh_tasks();
  panel->render();
  std::vector<std::int64_t> listed;
  for (const auto& t : state.print_tasks.get()) listed.push_back(t.pages);
  EXPECT_EQ(pages(), listed);
}

// Whether the line edit's frame stands out from the colour just inside it, all along its top edge.
bool has_visible_border(QLineEdit* input) {
  const QImage image = input->grab().toImage();
  const QColor inside = image.pixelColor(image.width() - 4, image.height() / 2);
  int distinct = 0;
  for (int x = 4; x < image.width() - 4; ++x) {
    const QColor edge = image.pixelColor(x, 0);
    if (std::abs(edge.lightness() - inside.lightness()) >= 40) ++distinct;
  }
  return distinct >= (image.width() - 8) * 9 / 10;
}

TEST_F(ViewsTest, InputsAndTheDropdownStarAreVisibleInBothThemes) {
  add_printer("Lab");
  add_preset("Office", true, "Lab");
  start();
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* sidebar = new SidebarPanel;
  auto* panel = new ContentPanel;
  layout->addWidget(sidebar);
  layout->addWidget(panel);
  window.resize(1000, 700);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark, ThemeMode::Light}) {
    apply_theme(mode);
    QApplication::processEvents();
    sidebar->render();
    panel->render();
    QApplication::processEvents();
    const char* name = mode == ThemeMode::Dark ? "dark" : "light";
    EXPECT_TRUE(has_visible_border(panel->copies_input())) << name;
    {
      PrintDialog dialog(&window);
      dialog.show();
      QApplication::processEvents();
      EXPECT_TRUE(has_visible_border(dialog.findChild<QLineEdit*>("copies-input"))) << name;
    }
    // The star of the preset dropdown is drawn in the theme's text colour.
    QComboBox* presets = sidebar->preset_dropdown();
    ASSERT_EQ(presets->count(), 1);
    const QImage star = presets->itemIcon(0).pixmap(16, 16).toImage();
    int near_text = 0;
    for (int y = 0; y < star.height(); ++y)
      for (int x = 0; x < star.width(); ++x) {
        const QColor c = star.pixelColor(x, y);
        if (c.alpha() > 128 && std::abs(c.lightness() - theme().foreground.lightness()) < 40) ++near_text;
      }
    EXPECT_GT(near_text, 10) << name;
  }
}

// The sidebar's preset search field has a frame that stands out from the sidebar around it and from
// its own inside, in both themes: along its top edge (between the star and the arrow), the frame's
// lightness is at least 40 apart from the sidebar just above it and from the field just below it.
TEST_F(ViewsTest, ThePresetSearchFieldHasAVisibleEdgeInBothThemes) {
  add_preset("Office", true);
  start();
  const auto artifacts = testing::build_dir() / "artifacts";
  std::filesystem::create_directories(artifacts);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* sidebar = new SidebarPanel;
  layout->addWidget(sidebar);
  // The focus is elsewhere: a focused field shows the focus colour instead.
  auto* other = new QLineEdit;
  layout->addWidget(other);
  window.resize(240, 400);
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  other->setFocus();
  ASSERT_TRUE(other->hasFocus());
  for (ThemeMode mode : {ThemeMode::Dark, ThemeMode::Light}) {
    const char* name = mode == ThemeMode::Dark ? "dark" : "light";
    apply_theme(mode);
    QApplication::processEvents();
    sidebar->render();
    QApplication::processEvents();
    const QImage image = sidebar->grab().toImage();
    image.save(QString::fromStdString((artifacts / fmt::format("sidebar-preset-search-{}.png", name)).string()));
    QComboBox* dropdown = sidebar->preset_dropdown();
    const QRect field(dropdown->mapTo(sidebar, QPoint(0, 0)), dropdown->size());
    ASSERT_GE(field.top(), 3) << name;
    // The frame's top line is the first row of the field whose lightness leaves the sidebar's.
    const int x_mid = field.left() + field.width() / 2;
    const int outside = image.pixelColor(x_mid, field.top() - 3).lightness();
    EXPECT_EQ(image.pixelColor(x_mid, field.top() - 3), theme().sidebar) << name;
    int edge_y = -1;
    for (int y = field.top(); y < field.top() + 3 && edge_y < 0; ++y)
      if (std::abs(image.pixelColor(x_mid, y).lightness() - outside) >= 40) edge_y = y;
    ASSERT_GE(edge_y, 0) << name << ": no edge against the sidebar ("
                         << image.pixelColor(x_mid, field.top()).name().toStdString() << " on "
                         << theme().sidebar.name().toStdString() << ")";
    int distinct = 0, along = 0;
    for (int x = field.left() + 28; x < field.right() - 24; ++x, ++along) {  // between the star and the arrow
      const int edge = image.pixelColor(x, edge_y).lightness();
      const int inside = image.pixelColor(x, edge_y + 3).lightness();
      if (std::abs(edge - outside) >= 40 && std::abs(edge - inside) >= 40) ++distinct;
    }
    EXPECT_GE(distinct, along * 9 / 10) << name;
  }
  apply_theme(ThemeMode::Light);
}

TEST_F(ViewsTest, SettingsMenuWritesTheModeToTheContextAndThePreferences) {
  start();
  AppTitleBar bar("Zembrit");
  SettingsMenu* settings = bar.settings_menu();
  struct Case {
    std::uint8_t byte;
    JobHandlingMode mode;
    const char* word;
  } cases[] = {{2, JobHandlingMode::Reject, "reject"}, {0, JobHandlingMode::Silent, "silent"},
               {7, JobHandlingMode::Confirm, "confirm"}};
  for (const Case& c : cases) {
    LogCapture logs;
    settings->on_select_job_handling_mode(c.byte);
    EXPECT_EQ(engine.job_handling->get(), c.mode);
    EXPECT_NE(testing::read_file(engine.folders.preference_dir / "preferences.toml").find(std::string("job_handling_mode = \"") + c.word + "\""),
              std::string::npos);
    EXPECT_TRUE(logs.contains(std::string("Synced preferences from AppContext: job_handling_mode=") + c.word));
    settings->render();
    QMenu menu;
    settings->build_menu(menu);
    std::vector<std::string> checked;
    for (QAction* a : menu.actions())
      if (a->isChecked()) checked.push_back(a->text().toStdString());
    EXPECT_EQ(checked.size(), 1u);
  }
  QMenu menu;
  settings->build_menu(menu);
  std::vector<std::string> labels;
  for (QAction* a : menu.actions()) labels.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  EXPECT_EQ(labels, (std::vector<std::string>{"Job Handling", "Silent (Automatic)", "Confirm (Default)", "Reject All",
                                              "-", "Check for Updates", "Version: Unknown", "Sign In"}));
  QUrl opened;
  set_url_opener([&](const QUrl& url) {
    opened = url;
    return true;
  });
  settings->on_sign_in();
  EXPECT_TRUE(opened.toString().startsWith(QString::fromStdString(std::string(kWebServiceEndpoint) + "/oauth/authorize")));
}

TEST_F(ViewsTest, PrintDialogPreselectsFromThreeSources) {
  add_printer("Lab");
  add_printer("Front");
  add_preset("Home", true, "Front", 3, "A5");
  add_preset("Office", false, "Lab", 4, "Letter");
  AppState& state = start();
  auto values = [](PrintDialog& d) {
    auto combo = [&](const char* id) { return d.findChild<QComboBox*>(id)->currentText().toStdString(); };
    return std::vector<std::string>{combo("printer-select"), combo("preset-select"), combo("paper-size-select"),
                                    d.findChild<QLineEdit*>("copies-input")->text().toStdString()};
  };
  {
    PrintDialog d(nullptr);  // the default preset
    EXPECT_EQ(values(d), (std::vector<std::string>{"Front", "Home", "A5", "3"}));
    d.on_preset_selected("Office");
    EXPECT_EQ(values(d), (std::vector<std::string>{"Front", "Home", "A5", "3"}));  // this dialog keeps its values
  }
  {
    PrintDialog d(nullptr);  // the preset remembered from the last dialog
    EXPECT_EQ(values(d), (std::vector<std::string>{"Lab", "Office", "Letter", "4"}));
    d.on_cancel();
  }
  state.default_preset_entity.set(std::nullopt);
  state.current_printer = "Lab";
  state.current_paper_size = "a4";  // not a listed size: the first is preselected
  state.current_copies = -2;
  PrintDialog d(nullptr);  // the current values
  EXPECT_EQ(values(d), (std::vector<std::string>{"Lab", "Office", "A4", "1"}));
  EXPECT_FALSE(d.collated() || d.color() || d.duplex());
}

// A preset without printer preselects the spooler's default printer, not the first of the list;
// without a default, the first.
TEST_F(ViewsTest, PrintDialogPreselectsTheSpoolersDefaultPrinterForAPresetWithoutOne) {
  add_printer("Labels");
  Printer office;
  office.name = "Office";
  office.state = "idle";
  office.is_default = true;
  auto stored = database::save_printer(engine.db, office);
  ASSERT_TRUE(stored);
  engine.printers->upsert(*stored);
  add_preset("Default", true);
  start();
  {
    PrintDialog d(nullptr);
    EXPECT_EQ(d.findChild<QComboBox*>("printer-select")->currentText(), "Office");
  }
  // The spooler has no default now (the registry is refilled from it).
  engine.printers->write()->at("Office").is_default = false;
  AppState::reset_global();
  start();
  PrintDialog d(nullptr);
  EXPECT_EQ(d.findChild<QComboBox*>("printer-select")->currentText(), "Labels");
}

// "Save" keeps the dialog's choices as a named preset, new or of that name, which the dialog then
// offers chosen; a name is needed.
TEST_F(ViewsTest, TheDialogsSaveKeepsItsChoicesAsANamedPreset) {
  add_printer("Front");
  add_printer("Lab");
  add_preset("Default", true);
  start();
  PrintDialog d(nullptr);
  d.findChild<QComboBox*>("printer-select")->setCurrentText("Lab");
  d.findChild<QComboBox*>("paper-size-select")->setCurrentText("Letter");
  d.findChild<QLineEdit*>("copies-input")->setText("5");
  QTest::mouseClick(d.findChild<Switch*>("color-switch"), Qt::LeftButton);
  ASSERT_TRUE(d.color());
  auto save_as = [&](const char* name) {
    QTest::mouseClick(d.findChild<QPushButton*>("save-preset"), Qt::LeftButton);
    auto* ask = d.findChild<QDialog*>("save-preset-dialog");
    EXPECT_NE(ask, nullptr);
    if (!ask) return std::string();
    auto* input = ask->findChild<QLineEdit*>("preset-name-input");
    input->clear();
    QTest::keyClicks(input, name);
    QTest::mouseClick(ask->findChild<QPushButton*>("accept"), Qt::LeftButton);
    QTest::qWait(0);  // the closed dialog goes
    return d.findChild<QLabel*>("preset-message")->text().toStdString();
  };
  EXPECT_EQ(save_as("  Lab letters "), "Saved as preset \"Lab letters\"");
  const char* query = "SELECT name, printer, options_media_size, options_copies, options_color, is_default FROM presets ORDER BY id";
  EXPECT_EQ(sql(query), "Default||A4|1|0|1\nLab letters|Lab|Letter|5|1|0\n");
  EXPECT_EQ(d.findChild<QComboBox*>("preset-select")->currentText(), "Lab letters");
  // Saved again under its name: the same preset takes the new choices.
  d.findChild<QLineEdit*>("copies-input")->setText("2");
  EXPECT_EQ(save_as("Lab letters"), "Saved as preset \"Lab letters\"");
  EXPECT_EQ(sql(query), "Default||A4|1|0|1\nLab letters|Lab|Letter|2|1|0\n");
  EXPECT_EQ(save_as("   "), "The preset needs a name");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM presets"), "2\n");
}

// The header's "Advanced Options" opens the preset's other options and saves them into it.
TEST_F(ViewsTest, AdvancedOptionsEditThePresetsOtherOptions) {
  add_printer("Lab");
  add_preset("Office", true, "Lab", 2, "Letter");
  start();
  ContentPanel panel;
  QDialog* dialog = panel.on_advanced_options();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->objectName(), "advanced-options");
  EXPECT_FALSE(dialog->findChild<QCheckBox*>("advanced-duplex")->isChecked());
  dialog->findChild<QCheckBox*>("advanced-duplex")->setChecked(true);
  dialog->findChild<QCheckBox*>("advanced-color")->setChecked(true);
  dialog->findChild<QComboBox*>("advanced-orientation")->setCurrentText("landscape");
  dialog->findChild<QComboBox*>("advanced-quality")->setCurrentText("high");
  QTest::mouseClick(dialog->findChild<QPushButton*>("accept"), Qt::LeftButton);
  EXPECT_EQ(sql("SELECT options_duplex, options_color, options_collate, options_orientation, options_quality, "
                "options_copies, options_media_size FROM presets WHERE name = 'Office'"),
            "1|1|0|landscape|high|2|Letter\n");
  EXPECT_TRUE(AppState::global().preset_map.get().at("Office").get().options.duplex);
}

}  // namespace
}  // namespace zembrit::ui

int main(int argc, char** argv) {
  return zembrit::ui::run_qt_tests(argc, argv);
}
