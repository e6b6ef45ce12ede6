// The main window's frames under the offscreen platform: what a burst of job events costs while
// someone sees the window, what it costs while nobody does (hidden, minimized, or the offscreen
// platform itself, which has no screen), and that the window shows the latest jobs once seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QTest>
#include <QTreeWidget>
#include <QWidget>

#include "database/database.h"
#include "platform/folders.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/main_layout.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "types/events.h"
#include "ui/state/app_state.h"
#include "ui/state/window_deps_test_util.h"
#include "views/content_panel.h"
#include "views/sidebar.h"
#include "views/task_table.h"
#include "shell/qt_test_main.h"

namespace zembrit::ui {
namespace {

// Counts the paint events of the main window's widgets.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* window) : window_(window) { qApp->installEventFilter(this); }
  ~PaintCounter() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Paint)
      if (auto* widget = qobject_cast<QWidget*>(object); widget && widget->window() == window_) ++paints;
    return false;
  }
  int paints = 0;

 private:
  QWidget* window_;
};

class MainLayoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::TempDir;
    folders = new platform::ScopedKnownFolders(platform::unavailable_known_folders());
    engine = new testing::TestEngine(dir->path());
    Assets::install(Assets(testing::build_dir() / "Resources"));
    PrintPreset preset;
    preset.name = "Everyday";
    preset.is_default = true;
    EXPECT_TRUE(database::save_preset(engine->db, preset));
    int argc = 1;
    static char name[] = "main_layout_test";
    static char* argv[] = {name, nullptr};
    opened = init_app(argc, argv, window_deps(*engine), AppOptions{});
    // The catalogue's reads of the job table, from the window (the test's own writes are not
    // reads).
    engine->db.lock()->observe_statements([](std::string_view sql) {
      if (sql.starts_with("SELECT") && sql.find("print_jobs") != std::string_view::npos) ++job_reads;
    });
  }

  void SetUp() override {
    ASSERT_TRUE(opened);
    window = main_window();
    ASSERT_NE(window, nullptr);
    MainLayout::set_offscreen_seen(true);
    window->showNormal();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    ASSERT_TRUE(window->seen());
  }

  // Renders until nothing is left to draw: what earlier frames, the show or the exposure asked
  // to be drawn is drawn now.
  // Frames follow until one draws nothing (at most a few): what the first frame after the
  // window's show takes in can ask for one more drawing of it.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      window->render();
      QApplication::processEvents();
    }
    window->repaint();
    QApplication::processEvents();
    for (int i = 0; i < 10; ++i) {
      PaintCounter painted(window);
      window->render();
      QApplication::processEvents();
      if (painted.paints == 0) break;
    }
  }

  // One job's way through the program: saved, queued, processing, completed, each announced.
  PrintJob print_job(const std::string& name) {
    PrintJob job;
    job.name = name;
    job.printer_name = "Office";
    job.status = "pending";
    job.via = "api";
    EXPECT_TRUE(database::save_print_job(engine->db, job));
    engine->events().send(AppEvent(PrintJobEvent::Created{job}));
    for (const char* status : {"queued", "processing", "completed"}) {
      job.status = status;
      EXPECT_TRUE(database::save_print_job(engine->db, job));
      if (std::string(status) == "completed")
        engine->events().send(AppEvent(PrintJobEvent::Completed{job.id}));
      else
        engine->events().send(AppEvent(PrintJobEvent::StatusChanged{job.id, status}));
    }
    return job;
  }

  // The first row of the job table: the newest job's name and status.
  std::pair<std::string, std::string> newest_row() const {
    const QAbstractItemModel* model = window->content_panel()->task_table()->model();
    if (model->rowCount() == 0) return {};
    return {model->index(0, 1).data().toString().toStdString(), model->index(0, 5).data().toString().toStdString()};
  }

  // Frames until the window has taken in every refresh request sent so far (the channel empty
  // and its last event logged as received).
  void frames_until_taken(const testing::LogCapture& logs, std::size_t events) {
    ASSERT_TRUE(zembrit::testing::eventually(
        [&] {
          const auto messages = logs.messages();
          return std::size_t(std::count(messages.begin(), messages.end(),
                                        "🔄 [REFRESH EVENT] Received refresh event: Tasks")) >= events;
        },
        zembrit::testing::kPatience, [] { QTest::qWait(10); }));
    QApplication::processEvents();
  }

  static inline testing::TempDir* dir;
  static inline platform::ScopedKnownFolders* folders;
  static inline testing::TestEngine* engine;
  static inline bool opened = false;
  static inline std::atomic<int> job_reads{0};
  MainLayout* window = nullptr;
};

// Four jobs' events (sixteen) in a burst while the window is seen: the window shows the last job
// completed after one or two reloads of the job list, not one per event.
TEST_F(MainLayoutTest, ABurstOfJobEventsIsOneReloadInASeenWindow) {
  window->render();
  testing::LogCapture logs;
  const int before = job_reads;
  PrintJob last;
  for (int i = 0; i < 4; ++i) last = print_job("Burst " + std::to_string(i) + ".pdf");
  frames_until_taken(logs, 16);
  ASSERT_TRUE(zembrit::testing::eventually([&] { return newest_row() == std::pair<std::string, std::string>(last.name, "completed"); },
                                           zembrit::testing::kPatience, [] { QTest::qWait(10); }));
  // One reload (the job list and the counts: two reads) for each frame that took in events, and
  // far fewer frames than events (they come within a frame or two).
  const auto messages = logs.messages();
  const auto passes = std::count_if(messages.begin(), messages.end(), [](const std::string& line) {
    return line.starts_with("🔄 [REFRESH EVENT] Processing ") && line.ends_with(" refresh events");
  });
  EXPECT_LE(job_reads - before, 2 * passes) << logs.text();
  EXPECT_LT(passes, 8) << logs.text();
  // The sidebar's counts follow, in the entries it already shows.
  std::int64_t total = 0, completed = 0;
  const auto counts = database::job_counts_by_status(engine->db);
  ASSERT_TRUE(counts);
  for (const auto& [status, count] : *counts) {
    total += count;
    if (status == "completed") completed = count;
  }
  QTreeWidgetItem* jobs = window->sidebar_panel()->menu()->topLevelItem(0);
  ASSERT_NE(jobs, nullptr);
  ASSERT_EQ(jobs->childCount(), 4);
  EXPECT_EQ(jobs->child(0)->text(0).toStdString(), "All (" + std::to_string(total) + ")");
  EXPECT_EQ(jobs->child(3)->text(0).toStdString(), "Completed (" + std::to_string(completed) + ")");
}

// A window nobody sees takes in the job events without reading the catalogue or drawing; seen
// again, it reads the job list once and shows the latest state.
TEST_F(MainLayoutTest, AWindowNobodySeesReadsAndDrawsNothingUntilItIsSeenAgain) {
  struct Case {
    const char* name;
    void (*unsee)(MainLayout*);
    void (*see)(MainLayout*);
  } cases[] = {
      {"offscreen platform", [](MainLayout*) { MainLayout::set_offscreen_seen(false); },
       [](MainLayout*) { MainLayout::set_offscreen_seen(true); }},
      {"hidden", [](MainLayout* w) { w->hide(); }, [](MainLayout* w) { w->show(); }},
      {"minimized", [](MainLayout* w) { w->showMinimized(); }, [](MainLayout* w) { w->showNormal(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    c.unsee(window);
    QApplication::processEvents();
    ASSERT_FALSE(window->seen());
    testing::LogCapture logs;
    PaintCounter painted(window);
    const int before = job_reads;
    PrintJob last;
    for (int i = 0; i < 3; ++i) last = print_job(std::string(c.name) + " " + std::to_string(i) + ".pdf");
    frames_until_taken(logs, 12);
    EXPECT_EQ(job_reads, before);
    EXPECT_EQ(painted.paints, 0);
    EXPECT_NE(newest_row().first, last.name);

    c.see(window);
    ASSERT_TRUE(zembrit::testing::eventually(
        [&] { return newest_row() == std::pair<std::string, std::string>(last.name, "completed"); },
        zembrit::testing::kPatience, [] { QTest::qWait(10); }));
    // One reload: the job list and the counts.
    EXPECT_EQ(job_reads - before, 2) << logs.text();
    const auto messages = logs.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Processing task refresh event"), 1);
  }
}

// Frames with nothing new change no widget: nothing is drawn again.
TEST_F(MainLayoutTest, FramesWithNothingNewDrawNothing) {
  settle();
  PaintCounter painted(window);
  for (int i = 0; i < 5; ++i) {
    window->render();
    QApplication::processEvents();
  }
  EXPECT_EQ(painted.paints, 0);
}

}  // namespace
}  // namespace zembrit::ui

int main(int argc, char** argv) {
  return zembrit::ui::run_qt_tests(argc, argv);
}
