// A test and benchmark host for the window: the engine's pieces over a working folder (no engine
// thread), its saved printers loaded, then init_app and the event loop. --seed-only first fills
// the database with N jobs (and, with --printers, three printers and a default preset).
// When the main window has painted its first frame it writes the geometry of its parts and the
// time from process start to that frame into the ready file.
//
//   zembrit_window_host --dir DIR [--jobs N] [--printers] [--seed-only] [--dark] [--ready FILE]
//                       [--dialog] [--file-chooser] [--menu] [--select-row N] [--sort-pages]
//                       [--select-printer NAME]
// --file-chooser opens the print dialog's file chooser over it (its "File name" field unfocused).
// --menu right-clicks the fourth row, --select-row clicks row N (from 0) and --sort-pages clicks the
// "Pages" title, as the mouse does; the ready file then names the selected job before and after,
// and the row it is in at the end.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <QApplication>
#include <QDockWidget>
#include <QEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QHeaderView>
#include <QTest>
#include <QMenu>
#include <QScrollBar>
#include <QStatusBar>
#include <QTimer>

#include "database/database.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/main_layout.h"
#include "shell/theme.h"
#include "views/content_panel.h"
#include "views/print_dialog.h"
#include "views/sidebar.h"
#include "views/task_table.h"
#include "views/title_bar.h"
#include "views/widgets.h"
#include "tests/support/test_engine.h"
#include "ui/state/app_state.h"
#include "ui/state/window_deps_test_util.h"

namespace {

using namespace zembrit;
const auto g_start = std::chrono::steady_clock::now();

class FirstPaint : public QObject {
 public:
  explicit FirstPaint(std::function<void()> done) : done_(std::move(done)) {}
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Paint && done_) {
      auto done = std::move(done_);
      done_ = nullptr;
      QTimer::singleShot(0, qApp, done);
    }
    return QObject::eventFilter(object, event);
  }

 private:
  std::function<void()> done_;
};

std::string rect_text(QWidget* w) {
  const QRect r(w->mapToGlobal(QPoint(0, 0)), w->size());
  return fmt::format("{} {} {} {}", r.x(), r.y(), r.width(), r.height());
}

void seed(const testing::TestEngine& engine, int jobs, bool printers) {
  const char* names[] = {"Office Laser", "Label Zebra", "Lab Inkjet"};
  const char* states[] = {"idle", "printing", "offline"};
  if (printers) {
    for (int i = 0; i < 3; ++i) {
      Printer p;
      p.name = names[i];
      p.state = states[i];
      p.location = "Floor 2";
      p.device_uri = i == 0 ? std::optional<std::string>("usb://HP/Laser") : std::nullopt;
      auto saved = database::save_printer(engine.db, p);
      if (saved) engine.printers->upsert(*saved);
    }
    PrintPreset preset;
    preset.name = "Default";
    preset.is_default = true;
    preset.printer = names[0];
    (void)database::save_preset(engine.db, preset);
  }
  const char* statuses[] = {"pending", "queued", "completed", "failed"};
  for (int i = 0; i < jobs; ++i) {
    PrintJob job;
    job.name = fmt::format("Document {:03}.pdf", i);
    job.printer_name = names[i % 3];
    job.status = statuses[i % 4];
    job.pages = i % 17 + 1;
    job.via = "ui";
    (void)database::save_print_job(engine.db, job);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".", ready;
  int jobs = 0, select_row = -1;
  bool printers = false, dark = false, dialog = false, menu = false, sort_pages = false, seed_only = false,
       file_chooser = false;
  std::string select_printer;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--jobs" && i + 1 < argc) jobs = std::atoi(argv[++i]);
    else if (a == "--ready" && i + 1 < argc) ready = argv[++i];
    else if (a == "--printers") printers = true;
    else if (a == "--dark") dark = true;
    else if (a == "--dialog") dialog = true;
    else if (a == "--file-chooser") dialog = file_chooser = true;
    else if (a == "--menu") menu = true;
    else if (a == "--sort-pages") sort_pages = true;
    else if (a == "--select-row" && i + 1 < argc) select_row = std::atoi(argv[++i]);
    else if (a == "--seed-only") seed_only = true;
    else if (a == "--select-printer" && i + 1 < argc) select_printer = argv[++i];
  }
  std::optional<testing::TestEngine> engine;
  try {
    engine.emplace(dir);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "engine: %s\n", e.what());
    return 1;
  }
  auto stamp = [](const char* what) {
    if (std::getenv("ZEMBRIT_HOST_TIMING"))
      std::fprintf(stderr, "%s %.1f ms\n", what,
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count());
  };
  stamp("engine");
  if (seed_only) {
    seed(*engine, jobs, printers);
    return 0;
  }
  // What the engine's start-up does first: the saved printers into the registry.
  if (auto saved = database::get_printers(engine->db))
    for (auto& p : *saved) engine->printers->upsert(std::move(p));
  stamp("printers loaded");
  ui::Assets::install(ui::Assets(std::filesystem::path(argv[0]).parent_path() / ".." / "Resources"));
  int qt_argc = 1;
  if (!ui::init_app(qt_argc, argv, ui::window_deps(*engine))) return 2;
  stamp("init_app");
  ui::MainLayout* window = ui::main_window();
  if (dark) window->title_bar()->toggle_theme();
  if (!select_printer.empty()) {
    for (const auto& p : engine->printers->snapshot())
      if (p.name == select_printer) window->sidebar_panel()->select_printer(p.name, p.state);
  }
  FirstPaint first_paint([&] {
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
    const long long epoch_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count();
    if (dialog) window->content_panel()->open_print_dialog();
    // Owned by the print dialog, its parent, for the life of the host.
    QPointer<QFileDialog> chooser;
    if (file_chooser && ui::PrintDialog::current()) {
      chooser = ui::make_file_chooser(ui::PrintDialog::current(), "Choose file to print",
                                      {"PDF documents (*.pdf)", "All files (*)"})
                    .release();
      chooser->show();
      // Unfocused: the frame of the field with the focus is the focus colour.
      if (auto* field = chooser->findChild<QLineEdit*>("fileNameEdit")) field->clearFocus();
    }
    auto* table = window->content_panel()->task_table();
    auto click_point = std::make_shared<QPoint>();
    // The selected row and the id of its job, or -1.
    auto selected_row = [table] {
      const QModelIndexList rows = table->selectionModel()->selectedRows();
      return rows.size() == 1 ? rows.front().row() : -1;
    };
    auto selected_job = [table, selected_row] {
      const int row = selected_row();
      return row < 0 ? -1LL : table->model()->index(row, 0).data().toLongLong();
    };
    long long selected_before = -1;
    if (select_row >= 0 && select_row < table->model()->rowCount()) {
      const QPoint at = table->visualRect(table->model()->index(select_row, 1)).center();
      QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, table->viewport()->mapTo(window, at));
      selected_before = selected_job();
    }
    if (sort_pages) {
      QHeaderView* header = table->horizontalHeader();
      const QPoint at(header->sectionViewportPosition(2) + header->sectionSize(2) / 2, header->height() / 2);
      QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, header->viewport()->mapTo(window, at));
    }
    QTimer::singleShot(dialog || menu || sort_pages ? 400 : 100, qApp, [=] {
      std::printf("first-frame-ms=%.1f\n", ms);
      std::fflush(stdout);
      if (ready.empty()) return;
      std::ofstream out(ready + ".tmp");
      out << "first_frame_ms " << ms << "\n";
      out << "first_frame_epoch_ms " << epoch_ms << "\n";
      out << "window " << rect_text(window) << "\n";
      out << "title_bar " << rect_text(window->title_bar()) << "\n";
      out << "sidebar " << rect_text(window->findChild<QDockWidget*>("sidebar_panel")) << "\n";
      out << "status_bar " << rect_text(window->statusBar()) << "\n";
      out << "table " << rect_text(window->content_panel()->task_table()->viewport()) << "\n";
      out << "preset_dropdown " << rect_text(window->sidebar_panel()->preset_dropdown()) << "\n";
      if (auto* copies = window->content_panel()->copies_input(); copies->isVisible())
        out << "copies_input " << rect_text(copies) << "\n";
      if (auto* printers = window->content_panel()->printer_dropdown(); printers->isVisible())
        out << "printer_dropdown " << rect_text(printers) << "\n";
      if (auto* papers = window->content_panel()->paper_size_dropdown(); papers->isVisible())
        out << "paper_size_dropdown " << rect_text(papers) << "\n";
      if (ui::PrintDialog* open = ui::PrintDialog::current())
        for (const char* id : {"printer-select", "preset-select", "paper-size-select"})
          if (auto* combo = open->findChild<QComboBox*>(id); combo && combo->isVisible())
            out << "dialog_" << id << " " << rect_text(combo) << "\n";
      if (ui::PrintDialog* open = ui::PrintDialog::current())
        // A Switch has no meta-object of its own: findChildren<Switch*> would give every button.
        for (QAbstractButton* button : open->findChildren<QAbstractButton*>())
          if (auto* sw = dynamic_cast<ui::Switch*>(button); sw && !sw->is_on() && sw->isVisible()) {
            out << "off_switch " << rect_text(sw) << "\n";
            break;
          }
      if (chooser) {
        out << "file_chooser " << rect_text(chooser) << "\n";
        if (auto* field = chooser->findChild<QLineEdit*>("fileNameEdit"))
          out << "file_name_field " << rect_text(field) << "\n";
      }
      // Controls a user must reach, with the height their contents need ("control_<id>", then
      // "least_<id>" as a rectangle's height).
      for (const char* id : {"print-document-button", "theme-mode", "settings-menu", "airprint-switch", "choose-file"}) {
        QWidget* control = window->findChild<QWidget*>(id);
        if (!control && ui::PrintDialog::current()) control = ui::PrintDialog::current()->findChild<QWidget*>(id);
        if (!control || !control->isVisible()) continue;
        out << "control_" << id << " " << rect_text(control) << "\n";
        out << "least_" << id << " 0 0 " << control->minimumSizeHint().width() << " "
            << control->minimumSizeHint().height() << "\n";
      }
      // The task table's horizontal scroll range (0: the columns fit), as a rectangle's x.
      out << "table_scroll " << window->content_panel()->task_table()->horizontalScrollBar()->maximum() << " 0 0 0\n";
      {
        const QRect frame = window->frameGeometry();
        out << "frame " << fmt::format("{} {} {} {}", frame.x(), frame.y(), frame.width(), frame.height()) << "\n";
      }
      if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        out << "row_menu " << rect_text(popup) << "\n";
        const QPoint global = window->mapToGlobal(*click_point);
        out << "menu_click " << global.x() << " " << global.y() << " 1 1\n";
      }
      // The control with the keyboard focus, by its id.
      if (QWidget* focus = QApplication::focusWidget())
        out << "focus_"
            << (focus->objectName().isEmpty() ? focus->metaObject()->className() : focus->objectName().toStdString())
            << " " << rect_text(focus) << "\n";
      if (select_row >= 0)
        out << "selected_job " << selected_before << " " << selected_job() << " " << selected_row() << "\n";
      if (sort_pages) {
        out << "sorted_pages";
        for (int row = 0; row < table->model()->rowCount(); ++row)
          out << " " << table->model()->index(row, 2).data().toString().toStdString();
        out << "\n";
      }
      out.close();
      std::rename((ready + ".tmp").c_str(), ready.c_str());
    });
    if (menu && table->model()->rowCount() > 3) {
      // The menu's own event loop runs until it closes; the ready file is written meanwhile.
      QTimer::singleShot(100, qApp, [=] {
        const QPoint at = table->visualRect(table->model()->index(3, 1)).center();
        *click_point = table->viewport()->mapTo(window, at);
        QTest::mousePress(window->windowHandle(), Qt::RightButton, {}, *click_point);
      });
    }
  });
  window->installEventFilter(&first_paint);
  window->update();
  return ui::run_app();
}
