// The application set-up under the offscreen platform: the window and its parts, Quit by key and
// by menu, the status bar following the cloud print state.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QLabel>
#include <QMenuBar>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>

#include "context/context.h"
#include "platform/folders.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/main_layout.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"
#include "types/events.h"
#include "ui/state/app_state.h"
#include "ui/state/deep_links.h"
#include "database/database.h"
#include "views/content_panel.h"
#include "views/task_table.h"
#include "views/widgets.h"
#include <QComboBox>
#include "shell/qt_test_main.h"

namespace zembrit::ui {
namespace {

class AppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir;
    folders = new platform::ScopedKnownFolders(platform::unavailable_known_folders());
    ctx = new std::shared_ptr<AppContext>(*testing::make_test_context(dir->path()));
    Assets::install(Assets(testing::build_dir() / "Resources"));
    logs = new testing::LogCapture;
    int argc = 1;
    static char name[] = "app_test";
    static char* argv[] = {name, nullptr};
    opened = init_app(argc, argv, window_parts(*ctx), AppOptions{.flush_log = [] { ++flushes; }});
  }
  static inline testing::TempDir* dir;
  static inline platform::ScopedKnownFolders* folders;
  static inline std::shared_ptr<AppContext>* ctx;
  static inline testing::LogCapture* logs;
  static inline bool opened = false;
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
  auto at = messages.begin();
  for (const auto& line : order) {
    at = std::find(at, messages.end(), line);
    ASSERT_NE(at, messages.end()) << "missing or out of order: " << line << "\n" << logs->text();
  }
  EXPECT_EQ(AppState::global().background_tasks.size(), 2u);

  MainLayout* window = main_window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->objectName(), "main_dock");
  EXPECT_GE(window->width(), 960);
  EXPECT_GE(window->height(), 480);
  auto* content = window->findChild<QDockWidget*>("content_panel");
  auto* sidebar = window->findChild<QDockWidget*>("sidebar_panel");
  ASSERT_TRUE(content && sidebar);
  EXPECT_EQ(content->windowTitle(), "Print Tasks");
  EXPECT_EQ(sidebar->windowTitle(), "Sidebar");
  EXPECT_EQ(window->dockWidgetArea(sidebar), Qt::LeftDockWidgetArea);
  EXPECT_NEAR(sidebar->width(), 240, 12);
  auto* version = window->statusBar()->findChild<QLabel*>("version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->text(), "Version: v0.2.0");
}

TEST_F(AppTest, TheSidebarKeepsItsWidthAndTheTableFitsAtEveryWindowSize) {
  MainLayout* window = main_window();
  ASSERT_NE(window, nullptr);
  // A preset behind the header: the card shows its row of controls.
  PrintPreset preset;
  preset.name = "Default";
  preset.is_default = true;
  ASSERT_TRUE(database::save_preset((*ctx)->db, preset));
  AppState::global().refresh_presets();
  window->render();
  auto* sidebar = window->findChild<QDockWidget*>("sidebar_panel");
  ContentPanel* panel = window->content_panel();
  TaskTable* table = panel->task_table();
  for (QSize size : {QSize(1080, 720), QSize(960, 480), QSize(1080, 720)}) {
    window->resize(size);
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents();
      window->render();
    }
    const std::string at = std::to_string(size.width()) + "x" + std::to_string(size.height());
    ASSERT_EQ(window->size(), size);
    EXPECT_EQ(sidebar->width(), 240) << at;
    // The controls stay inside the panel, every one visible.
    const QWidget* advanced = panel->findChild<QPushButton*>("advanced-options");
    for (const QWidget* control : {static_cast<const QWidget*>(panel->printer_dropdown()),
                                   static_cast<const QWidget*>(panel->copies_input()),
                                   static_cast<const QWidget*>(panel->paper_size_dropdown()), advanced}) {
      ASSERT_TRUE(control->isVisible()) << at;
      const QRect r(control->mapTo(panel, QPoint(0, 0)), control->size());
      EXPECT_TRUE(panel->rect().contains(r)) << at << " " << control->objectName().toStdString();
    }
    if (size != QSize(1080, 720)) continue;
    // All seven columns without scrolling; the document name takes what is left.
    QHeaderView* header = table->horizontalHeader();
    EXPECT_EQ(table->horizontalScrollBar()->maximum(), 0) << at;
    int sum = 0;
    for (int c = 0; c < header->count(); ++c) {
      sum += header->sectionSize(c);
      const QString title = table->model()->headerData(c, Qt::Horizontal).toString();
      EXPECT_GE(header->sectionSize(c), header->fontMetrics().horizontalAdvance(title) + 16) << title.toStdString();
    }
    EXPECT_EQ(sum, table->viewport()->width()) << at;
    EXPECT_GE(header->sectionSize(1), 120);
  }
}

TEST_F(AppTest, StatusBarFollowsTheCloudConnection) {
  MainLayout* window = main_window();
  ASSERT_NE(window, nullptr);
  auto label = [&] { return window->statusBar()->findChild<QLabel*>("cloud-print-label")->text(); };
  EXPECT_EQ(label().toStdString(), "Cloud Print: Not configured");
  EXPECT_TRUE(window->statusBar()->findChild<QWidget*>("cloud-print-none"));
  struct Step {
    CloudPrintEvent event;
    const char* text;
    const char* id;
  } steps[] = {{CloudPrintEvent(CloudPrintEvent::Established{"up"}), "Cloud Print: Connected", "cloud-print-available"},
               {CloudPrintEvent(CloudPrintEvent::Disconnected{"down"}), "Cloud Print: Disconnected", "cloud-print-unavailable"}};
  for (const Step& step : steps) {
    (*ctx)->send_event(AppEvent(step.event));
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

TEST_F(AppTest, ADeepLinkRaisesTheWindowOnce) {
  MainLayout* window = main_window();
  ASSERT_NE(window, nullptr);
  testing::LogCapture activation;
  WINDOW_ACTIVATION_FLAG = true;
  window->render();
  window->render();
  const auto messages = activation.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Activating window due to OAuth callback"), 1);
  EXPECT_FALSE(WINDOW_ACTIVATION_FLAG);
}

TEST_F(AppTest, QuitByKeyAndByMenuCancelsTheQuitTokenAndFlushesTheLog) {
  MainLayout* window = main_window();
  ASSERT_NE(window, nullptr);
  window->show();
  QApplication::setActiveWindow(window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  EXPECT_FALSE((*ctx)->quit_token.is_cancelled());
  testing::LogCapture quit_logs;
  QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE((*ctx)->quit_token.is_cancelled());
  EXPECT_EQ(flushes, 1);
  // The "Zembrit" menu's only item does the same, again.
  auto* menu_bar = window->findChild<QMenuBar*>("app-menu");
  ASSERT_TRUE(menu_bar);
  ASSERT_EQ(menu_bar->actions().size(), 1);
  QAction* menu = menu_bar->actions().front();
  EXPECT_EQ(menu->text(), "Zembrit");
  ASSERT_EQ(menu->menu()->actions().size(), 1);
  QAction* quit = menu->menu()->actions().front();
  EXPECT_EQ(quit->text(), "Quit");
  EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->trigger();
  EXPECT_EQ(flushes, 2);
  auto messages = quit_logs.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "Quitting application via Cmd+Q shortcut or Quit menu item"), 2);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "AppContext quit token cancelled"), 2);
}

}  // namespace
}  // namespace zembrit::ui

int main(int argc, char** argv) {
  return zembrit::ui::run_qt_tests(argc, argv);
}
