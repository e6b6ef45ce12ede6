// The application set-up under the offscreen platform: the window and its parts, Quit by key and
// by menu, the status bar following the cloud print state.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QDockWidget>
#include <QLabel>
#include <QMenuBar>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QTreeWidget>

#include <fstream>

#include "platform/folders.h"
#include "shell/app.h"
#include "shell/window_geometry.h"
#include <QScreen>
#include "shell/assets.h"
#include "shell/main_layout.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "types/events.h"
#include "ui/state/app_state.h"
#include "ui/state/deep_links.h"
#include "ui/state/window_deps_test_util.h"
#include "database/database.h"
#include "views/content_panel.h"
#include "views/print_dialog.h"
#include "views/sidebar.h"
#include "views/task_table.h"
#include "views/widgets.h"
#include <QComboBox>
#include "shell/qt_test_main.h"

namespace zembrit::ui {
namespace {

// Every test shares one application, window and engine built once in SetUpTestSuite, so state
// carries from test to test in declaration order: the flush count, the cancelled quit token, the
// sidebar width and the rows added to the database.
class AppTest : public ::testing::Test {
 protected:
  // The engine is built on the temporary folder with the known folders made unavailable, and the
  // assets come from the build's "Resources" folder. The log capture starts before init_app so
  // that every start-up line is recorded for the first test.
  static void SetUpTestSuite() {
    dir = new testing::TempDir;
    folders = new platform::ScopedKnownFolders(platform::unavailable_known_folders());
    engine = new testing::TestEngine(dir->path());
    Assets::install(Assets(testing::build_dir() / "Resources"));
    logs = new testing::LogCapture;
    int argc = 1;
    // argv and its string are static because the Qt application made inside init_app keeps argc
    // and argv, which must stay valid for the application's whole life.
    static char name[] = "app_test";
    static char* argv[] = {name, nullptr};
    // Only flush_log is given, and it counts its calls instead of writing a file; the Quit tests
    // read that count.
    opened = init_app(argc, argv, window_deps(*engine), AppOptions{.flush_log = [] { ++flushes; }});
  }
  static inline testing::TempDir* dir;
  static inline platform::ScopedKnownFolders* folders;
  static inline testing::TestEngine* engine;
  static inline testing::LogCapture* logs;
  static inline bool opened = false;
  // Counts every flush_log call made by Quit across the whole suite; later tests compare against
  // the value left by earlier ones.
  static inline int flushes = 0;
};

TEST_F(AppTest, StartsInOrderAndOpensTheWindow) {
  ASSERT_TRUE(opened);
  const auto messages = logs->messages();
  const std::vector<std::string> order = {
      "Modal component initialized successfully",
      "App state initialized successfully with provided AppContext",
      "🚀 [TASK MANAGER] Spawned background task, total tasks: 1",
      "🚀 [TASK MANAGER] Spawned background task, total tasks: 2",
      "Started event-driven refresh with 100ms event checking and 15-second backup timer",
      "All background tasks started successfully",
      "Background tasks started successfully",
      "Update manager initialized successfully",
      "Creating main layout and root component",
      "Root component created",
      "Window created with Root component successfully"};
  // Each expected line is searched for from the previous match onward, so other lines may come
  // between them but the listed ones must appear in this order. For example, messages [A, x, B]
  // pass for the order [A, B], while [B, A] fail at B. The search resumes at the matched line
  // itself, so the two "Spawned" lines can only pass because their texts differ.
  auto at = messages.begin();
  for (const auto& line : order) {
    at = std::find(at, messages.end(), line);
    ASSERT_NE(at, messages.end()) << "missing or out of order: " << line << "\n" << logs->text();
  }
  // Two background tasks, matching the two "Spawned background task" lines above.
  EXPECT_EQ(AppState::global().background_tasks.size(), 2u);

  MainLayout* window = main_window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->objectName(), "main_dock");
  // At its minimum size at least, within the screen (the offscreen platform's is 800 x 600).
  const QRect area = window->screen()->availableGeometry();
  EXPECT_GE(window->width(), main_window_minimum(QRectF(area)).width());
  EXPECT_GE(window->height(), main_window_minimum(QRectF(area)).height());
  EXPECT_TRUE(area.contains(window->geometry()));
  auto* content = window->findChild<QDockWidget*>("content_panel");
  auto* sidebar = window->findChild<QDockWidget*>("sidebar_panel");
  ASSERT_TRUE(content && sidebar);
  EXPECT_EQ(content->windowTitle(), "Print Tasks");
  EXPECT_EQ(sidebar->windowTitle(), "Sidebar");
  EXPECT_EQ(window->dockWidgetArea(sidebar), Qt::LeftDockWidgetArea);
  // A 12 px tolerance around the sidebar's 240 px width.
  EXPECT_NEAR(sidebar->width(), 240, 12);
  auto* version = window->statusBar()->findChild<QLabel*>("version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->text(), "Version: v0.2.0");
}

// The window opens with the focus on "Print Document", and the button shows it at once, before any
// key is pressed. The screen is kept in <build>/artifacts.
TEST_F(AppTest, TheWindowOpensWithItsFocusMarked) {
  MainLayout* window = main_window();
  ASSERT_NE(window, nullptr);
  // The window is activated first, because focusWidget() reports the focused widget of the active
  // window only.
  QApplication::setActiveWindow(window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  QWidget* focus = QApplication::focusWidget();
  ASSERT_TRUE(focus) << "nothing has the focus";
  EXPECT_EQ(focus->objectName().toStdString(), "print-document-button");
  const auto artifacts = testing::build_dir() / "artifacts";
  std::filesystem::create_directories(artifacts);
  window->grab().save(QString::fromStdString((artifacts / "offscreen-main-window-opens-focused.png").string()));
  // The focused and unfocused grabs must differ, which shows the focus is drawn. The focus is then
  // put back for the tests that follow.
  const QImage focused = focus->grab().toImage();
  focus->clearFocus();
  QApplication::processEvents();
  const QImage unfocused = focus->grab().toImage();
  focus->setFocus();
  EXPECT_NE(focused, unfocused) << focus->objectName().toStdString() << " shows no focus mark";
}

TEST_F(AppTest, TheSidebarKeepsItsWidthAndTheTableFitsAtEveryWindowSize) {
  MainLayout* window = main_window();
  ASSERT_NE(window, nullptr);
  // A preset behind the header: the card shows its row of controls.
  PrintPreset preset;
  preset.name = "Default";
  preset.is_default = true;
  ASSERT_TRUE(database::save_preset(engine->db, preset));
  AppState::global().refresh_presets();
  window->render();
  auto* sidebar = window->findChild<QDockWidget*>("sidebar_panel");
  ContentPanel* panel = window->content_panel();
  TaskTable* table = panel->task_table();
  // The window goes from large to small and back to large, so the last pass checks that the layout
  // returns after shrinking.
  for (QSize size : {QSize(1080, 720), QSize(960, 480), QSize(1080, 720)}) {
    window->resize(size);
    // Three rounds of events and renders let the resize, the dock layout and any deferred updates
    // settle before anything is measured.
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      window->render();
    }
    const std::string at = std::to_string(size.width()) + "x" + std::to_string(size.height());
    // The resize must have taken effect, or the measurements below would describe another size.
    ASSERT_EQ(window->size(), size);
    EXPECT_EQ(sidebar->width(), 240) << at;
    // The controls stay inside the panel, every one visible.
    const QWidget* advanced = panel->findChild<QPushButton*>("advanced-options");
    // The casts give the initializer list one element type; the advanced-options button is found
    // by its object name.
    for (const QWidget* control : {static_cast<const QWidget*>(panel->printer_dropdown()),
                                   static_cast<const QWidget*>(panel->copies_input()),
                                   static_cast<const QWidget*>(panel->paper_size_dropdown()), advanced}) {
      ASSERT_TRUE(control->isVisible()) << at;
      // The control's rectangle in panel coordinates must lie inside the panel, so no control is
      // clipped at this size.
      const QRect r(control->mapTo(panel, QPoint(0, 0)), control->size());
      EXPECT_TRUE(panel->rect().contains(r)) << at << " " << control->objectName().toStdString();
    }
    // The column checks below run only at 1080 x 720.
    if (size != QSize(1080, 720)) continue;
    // All seven columns without scrolling; the document name takes what is left.
    QHeaderView* header = table->horizontalHeader();
    // A scroll range maximum of 0 means the columns need no horizontal scrolling.
    EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0) << at;
    int sum = 0;
    for (int c = 0; c < header->count(); ++c) {
      sum += header->sectionSize(c);
      const QString title = table->model()->headerData(c, Qt::Horizontal).toString();
      // Each column is at least as wide as its title text plus 16 px, so no header is cut.
      EXPECT_GE(header->sectionSize(c), header->fontMetrics().horizontalAdvance(title) + 16) << title.toStdString();
    }
    // The section widths add up exactly to the viewport width: no gap and no overflow.
    EXPECT_EQ(sum, table->viewport()->width()) << at;
    // Logical column 1 keeps at least 120 px.
    EXPECT_GE(header->sectionSize(1), 120);
  }
}

TEST_F(AppTest, StatusBarFollowsTheCloudConnection) {
  MainLayout* window = main_window();
  ASSERT_NE(window, nullptr);
  // The label is looked up again on each call, so the text read is always the current one.
  auto label = [&] { return window->statusBar()->findChild<QLabel*>("cloud-print-label")->text(); };
  EXPECT_EQ(label().toStdString(), "Cloud Print: Not configured");
  // The indicator's object name follows the state; before any cloud event it is the name for no
  // state.
  EXPECT_TRUE(window->statusBar()->findChild<QWidget*>("cloud-print-none"));
  struct Step {
    CloudPrintEvent event;
    const char* text;
    const char* id;
  } steps[] = {{CloudPrintEvent(CloudPrintEvent::Established{"up"}), "Cloud Print: Connected", "cloud-print-available"},
               {CloudPrintEvent(CloudPrintEvent::Disconnected{"down"}), "Cloud Print: Disconnected", "cloud-print-unavailable"}};
  for (const Step& step : steps) {
    // The event goes through the engine's event channel and reaches the UI state asynchronously,
    // so the label is polled until it changes.
    engine->events().send(AppEvent(step.event));
    // Each attempt renders, because the label changes only in render. Between attempts the test
    // waits 20 ms while events run, for up to kPatience.
    zembrit::testing::eventually(
        [&] {
          window->render();
          return label() == step.text;
        },
        zembrit::testing::kPatience, [] { QTest::qWait(20); });
    EXPECT_EQ(label().toStdString(), step.text);
    EXPECT_TRUE(window->statusBar()->findChild<QWidget*>(step.id));
  }
}

// The activation flag is set directly, as a sign-in deep link would set it.
TEST_F(AppTest, ADeepLinkRaisesTheWindowOnce) {
  MainLayout* window = main_window();
  ASSERT_NE(window, nullptr);
  // This capture is made here so that the exact count below covers only this test's renders.
  testing::LogCapture activation;
  WINDOW_ACTIVATION_FLAG = true;
  window->render();
  window->render();
  const auto messages = activation.messages();
  // Two renders give one activation, because render clears the flag with an exchange when it acts
  // on it.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Activating window due to OAuth callback"), 1);
  EXPECT_FALSE(WINDOW_ACTIVATION_FLAG);
}

// At the minimum size, and with the sidebar dragged wider, the seven columns fit the viewport:
// no horizontal scrolling, "Create Time" whole inside it.
TEST_F(AppTest, TheColumnsFitAtTheMinimumSizeAndBesideAWiderSidebar) {
  MainLayout* window = main_window();
  ASSERT_NE(window, nullptr);
  auto* sidebar = window->findChild<QDockWidget*>("sidebar_panel");
  TaskTable* table = window->content_panel()->task_table();
  QHeaderView* header = table->horizontalHeader();
  // Three rounds of events and renders, as in the test above, so the resize and the dock layout
  // settle.
  auto settle = [&] {
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      window->render();
    }
  };
  const struct {
    QSize size;
    int sidebar;
  } cases[] = {{QSize(960, 480), 240}, {QSize(960, 480), 420}, {QSize(1080, 720), 600}, {QSize(1080, 720), 240}};
  for (const auto& c : cases) {
    window->resize(c.size);
    settle();
    // The dock resize stands in for dragging the sidebar edge. The label reports the sidebar's
    // actual width, which may differ from the width asked for.
    window->resizeDocks({sidebar}, {c.sidebar}, Qt::Horizontal);
    settle();
    const std::string at = std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()) + " sidebar " +
                           std::to_string(sidebar->width());
    EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0) << at;
    int sum = 0;
    for (int column = 0; column < header->count(); ++column) {
      sum += header->sectionSize(column);
      // No column may shrink below 24 px while the columns are squeezed to fit.
      EXPECT_GE(header->sectionSize(column), 24) << at;
    }
    EXPECT_EQ(sum, table->viewport()->width()) << at;
    // The logical index of the last visual position: "Create Time" must be the right-most column.
    const int create_time = header->logicalIndex(header->count() - 1);
    EXPECT_EQ(table->model()->headerData(create_time, Qt::Horizontal).toString(), "Create Time");
    // The right edge of "Create Time" must not pass the viewport's right edge.
    EXPECT_LE(header->sectionViewportPosition(create_time) + header->sectionSize(create_time), table->viewport()->width())
        << at;
  }
  // The sidebar width is reset to 240 so the tests after this one start from the default layout.
  window->resizeDocks({sidebar}, {240}, Qt::Horizontal);
  settle();
}

// From the start, with the keyboard only: Tab walks the window's controls (out of the job table
// too) to the sidebar, the arrows and Enter choose a printer there, Tab and Space open the print
// dialog, whose first focus is its first control, and Enter prints. Every control the focus
// reaches looks different while it has the focus; the screens are kept in <build>/artifacts.
TEST_F(AppTest, TheKeyboardReachesTheSidebarOpensTheDialogAndPrints) {
  MainLayout* window = main_window();
  ASSERT_NE(window, nullptr);
  window->show();
  QApplication::setActiveWindow(window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  // The printer is saved and then added to the engine's printer list, so the sidebar can list it
  // once AppState is refreshed.
  Printer printer;
  printer.name = "Office Laser";
  printer.state = "idle";
  auto saved = database::save_printer(engine->db, printer);
  ASSERT_TRUE(saved);
  engine->printers->upsert(*saved);
  // Three completed jobs give the job table rows for the Tab walk to enter.
  for (int i = 0; i < 3; ++i) {
    PrintJob job;
    job.name = "Document " + std::to_string(i) + ".pdf";
    job.printer_name = printer.name;
    job.status = "completed";
    job.via = "ui";
    ASSERT_TRUE(database::save_print_job(engine->db, job));
  }
  AppState::global().refresh_printers();
  AppState::global().refresh_tasks();
  window->render();
  const auto artifacts = testing::build_dir() / "artifacts";
  std::filesystem::create_directories(artifacts);

  // Tab from `from` until `reached` holds; each control reached, with its look while focused.
  struct Reached {
    QPointer<QWidget> widget;
    QImage focused;
  };
  // Presses Tab up to 60 times until `reached` accepts the focused widget. It gives up when the
  // focus is lost or stays put. Each newly focused widget is recorded with an image of it while
  // focused; QPointer makes a widget destroyed later read as null.
  auto tab_until = [&](const std::function<bool(QWidget*)>& reached, std::vector<Reached>& seen) {
    for (int i = 0; i < 60; ++i) {
      QWidget* focus = QApplication::focusWidget();
      if (focus && reached(focus)) return true;
      // With nothing focused, the key goes to the window instead.
      QTest::keyClick(focus ? focus : window, Qt::Key_Tab);
      QApplication::processEvents();
      QWidget* now = QApplication::focusWidget();
      if (!now || now == focus) return false;
      seen.push_back({now, now->grab().toImage()});
    }
    return false;
  };
  // A control's look without the focus differs from its look with it.
  auto expect_marked = [&](const std::vector<Reached>& seen, const std::string& prefix) {
    int n = 0;
    for (const Reached& r : seen) {
      if (!r.widget || r.widget->hasFocus()) continue;
      // Widgets without an object name are named by their class in messages and file names.
      const std::string name = r.widget->objectName().isEmpty() ? r.widget->metaObject()->className()
                                                               : r.widget->objectName().toStdString();
      r.focused.save(QString::fromStdString((artifacts / (prefix + std::to_string(n++) + "-" + name + ".png")).string()));
      EXPECT_NE(r.widget->grab().toImage(), r.focused) << name << " shows no focus mark";
    }
  };

  std::vector<Reached> main_controls;
  QTreeWidget* menu = window->sidebar_panel()->menu();
  ASSERT_TRUE(tab_until([&](QWidget* w) { return w == menu; }, main_controls))
      << "Tab never reached the sidebar; stopped at "
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
  TaskTable* table = window->content_panel()->task_table();
  // The job table must be among the widgets Tab reached, so Tab both enters the table and leaves
  // it.
  EXPECT_TRUE(std::any_of(main_controls.begin(), main_controls.end(), [&](const Reached& r) { return r.widget == table; }))
      << "Tab passed the job table by";
  // The arrows walk the sidebar's entries; Enter chooses the printer.
  for (int i = 0; i < 20 && (!menu->currentItem() || menu->currentItem()->text(0) != "Office Laser"); ++i)
    QTest::keyClick(menu, Qt::Key_Down);
  ASSERT_TRUE(menu->currentItem());
  ASSERT_EQ(menu->currentItem()->text(0).toStdString(), "Office Laser");
  // Return chooses the entry; the render that follows lets the header data show the printer.
  QTest::keyClick(menu, Qt::Key_Return);
  window->render();
  ASSERT_TRUE(AppState::global().header_data.get().is_printer());
  EXPECT_EQ(AppState::global().header_data.get().printer->get().name, "Office Laser");
  EXPECT_TRUE(menu->hasFocus());
  EXPECT_EQ(menu->currentItem()->text(0).toStdString(), "Office Laser");
  window->grab().save(QString::fromStdString((artifacts / "keyboard-sidebar-printer.png").string()));

  // Ctrl+Tab leaves the table as Tab does.
  table->setFocus(Qt::TabFocusReason);
  QTest::keyClick(table, Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_FALSE(table->hasFocus()) << "Ctrl+Tab stayed in the job table";
  table->setFocus(Qt::TabFocusReason);
  QTest::keyClick(table, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_FALSE(table->hasFocus()) << "Shift+Tab stayed in the job table";

  // To "Print Document", and Space opens the dialog.
  ASSERT_TRUE(tab_until([](QWidget* w) { return w->objectName() == "print-document-button"; }, main_controls));
  // The marks are checked now, while the focus sits on "Print Document" and every earlier control
  // is unfocused.
  expect_marked(main_controls, "keyboard-main-");
  const std::filesystem::path file = dir->path() / "keyboard.pdf";
  // A one-page PDF is written, and the file chooser is replaced so that choosing a file returns it
  // without opening a system dialog.
  std::ofstream(file, std::ios::binary) << testing::make_pdf({{595, 842, "0 0 0 rg 0 0 100 100 re f"}});
  set_file_chooser([file](QWidget*, const QString&, const QStringList&) { return std::optional(file); });
  // Space on the focused "Print Document" button opens the print dialog.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  PrintDialog* dialog = PrintDialog::current();
  ASSERT_NE(dialog, nullptr);
  QApplication::setActiveWindow(dialog);
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
  ASSERT_TRUE(QApplication::focusWidget());
  // The dialog's first focus must be its first control.
  EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), "printer-select");
  std::vector<Reached> dialog_controls;
  ASSERT_TRUE(tab_until([](QWidget* w) { return w->objectName() == "choose-file"; }, dialog_controls));
  // Space on "choose-file" goes through the replaced chooser and picks keyboard.pdf.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  ASSERT_TRUE(tab_until([](QWidget* w) { return w->objectName() == "print-button"; }, dialog_controls));
  dialog->grab().save(QString::fromStdString((artifacts / "keyboard-dialog-print.png").string()));
  // Back to a switch: Enter there prints as well, through the default button.
  ASSERT_TRUE(tab_until([](QWidget* w) { return w->objectName() == "duplex-switch"; }, dialog_controls));
  dialog->grab().save(QString::fromStdString((artifacts / "keyboard-dialog-switch.png").string()));
  QWidget* focus = QApplication::focusWidget();
  // The marks are compared while the dialog is still open.
  focus->clearFocus();
  expect_marked(dialog_controls, "keyboard-dialog-");
  focus->setFocus(Qt::TabFocusReason);
  QTest::keyClick(focus, Qt::Key_Return);
  QApplication::processEvents();
  // The dialog closes when it prints, so an open dialog here means Enter did nothing.
  EXPECT_EQ(PrintDialog::current(), nullptr) << "Enter did not print";
  const auto db = engine->folders.db_path;
  bool printed = false;
  // The job is stored asynchronously, so the database is polled through the sqlite3 command line
  // up to 300 times 10 ms, about 3 s, until it reports exactly one row.
  for (int i = 0; i < 300 && !printed; ++i) {
    printed = testing::sqlite3_cli(db, "SELECT count(*) FROM print_jobs WHERE name = 'keyboard.pdf'").out == "1\n";
    if (!printed) QTest::qWait(10);
  }
  EXPECT_TRUE(printed);
}

TEST_F(AppTest, QuitByKeyAndByMenuCancelsTheQuitTokenAndFlushesTheLog) {
  MainLayout* window = main_window();
  ASSERT_NE(window, nullptr);
  window->show();
  QApplication::setActiveWindow(window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  // The quit token is still uncancelled, which relies on no earlier test in this suite having
  // quit.
  EXPECT_FALSE(engine->quit.is_cancelled());
  testing::LogCapture quit_logs;
  // Ctrl+Q sent to the window works because the quit action is also added to the window itself.
  // The count of 1 assumes no earlier test flushed.
  QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(engine->quit.is_cancelled());
  EXPECT_EQ(flushes, 1);
  // The "Zembrit" menu's only item does the same, again.
  auto* menu_bar = window->findChild<QMenuBar*>("app-menu");
  ASSERT_TRUE(menu_bar);
  // The menu bar holds one menu, "Zembrit", with one item, Quit, bound to Ctrl+Q.
  ASSERT_EQ(menu_bar->actions().size(), 1);
  QAction* menu = menu_bar->actions().front();
  EXPECT_EQ(menu->text(), "Zembrit");
  ASSERT_EQ(menu->menu()->actions().size(), 1);
  QAction* quit = menu->menu()->actions().front();
  EXPECT_EQ(quit->text(), "Quit");
  EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  // Triggering the item runs Quit a second time, so both the flush count and the logged lines
  // reach 2.
  quit->trigger();
  EXPECT_EQ(flushes, 2);
  auto messages = quit_logs.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "Quitting application via Cmd+Q shortcut or Quit menu item"), 2);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "AppContext quit token cancelled"), 2);
}

// Closing the window takes Quit's way: the close is refused, Quit runs (once) and hides it.
TEST_F(AppTest, ClosingTheWindowQuits) {
  MainLayout* window = main_window();
  ASSERT_NE(window, nullptr);
  window->show();
  testing::LogCapture close_logs;
  // The baseline is taken because earlier tests have already flushed.
  const int flushed = flushes;
  // close() returns false because closeEvent ignores the close. The second call finds the quit
  // already requested and starts no second Quit.
  EXPECT_FALSE(window->close());
  EXPECT_FALSE(window->close());
  // Quit is posted with a zero-delay timer, so events must run before its effects show.
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  // One flush and one quit line mean Quit ran exactly once for the two closes.
  EXPECT_EQ(flushes, flushed + 1);
  EXPECT_FALSE(window->isVisible());
  // The window is only hidden, so main_window() still returns it.
  EXPECT_EQ(main_window(), window);
  const auto messages = close_logs.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Main window closed, quitting"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Quitting application via Cmd+Q shortcut or Quit menu item"), 1);
}

}  // namespace
}  // namespace zembrit::ui

int main(int argc, char** argv) {
  return zembrit::ui::run_qt_tests(argc, argv);
}
