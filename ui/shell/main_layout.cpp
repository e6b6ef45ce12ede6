#include "shell/main_layout.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "base/version.h"
#include "log/log.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/log_target.h"
#include "shell/theme.h"
#include "shell/update_source.h"
#include "ui/state/app_state.h"
#include "ui/state/deep_links.h"
#include "views/content_panel.h"
#include "views/sidebar.h"
#include "views/sidebar_event.h"
#include "views/title_bar.h"
#include "views/widgets.h"

namespace zembrit::ui {
namespace {

// A dock title row: an icon (its asset path kept for repainting in another theme) and the
// panel's title.
QWidget* dock_title(std::string_view icon_path, const QString& text) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(8, 4, 8, 4);
  layout->setSpacing(8);
  auto* image = new QLabel;
  image->setObjectName("dock-icon");
  image->setProperty("icon-path", QString::fromUtf8(icon_path.data(), int(icon_path.size())));
  image->setPixmap(icon_at(icon_path).pixmap(16, 16));
  auto* title = new QLabel(text);
  QFont font = title->font();
  font.setWeight(QFont::Medium);
  title->setFont(font);
  layout->addWidget(image);
  layout->addWidget(title);
  layout->addStretch();
  return row;
}

IconName cloud_icon(CloudPrintState state) {
  switch (state) {
    case CloudPrintState::Available: return IconName::CloudDownload;
    case CloudPrintState::Unavailable:
    case CloudPrintState::NotReceiving:
    case CloudPrintState::SignInRequired: return IconName::CloudAlert;
    default: return IconName::CloudOff;
  }
}

QString text_of(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QColor cloud_color(CloudPrintState state) {
  switch (state) {
    case CloudPrintState::Available: return theme().green;
    case CloudPrintState::Unavailable:
    case CloudPrintState::SignInRequired: return theme().red;
    case CloudPrintState::NotReceiving: return theme().yellow;
    default: return theme().muted;
  }
}

bool g_offscreen_seen = false;

}  // namespace

std::string version_label_text() { return "Version: v" + std::string(program_version()); }

MainLayout::MainLayout(QAction* quit_action) {
  setObjectName("main_dock");
  setWindowTitle("Zembrit");
  setDockOptions(QMainWindow::AnimatedDocks);

  // 1. The title bar, under the application menu.
  auto* top = new QWidget;
  auto* top_layout = new QVBoxLayout(top);
  top_layout->setContentsMargins(0, 0, 0, 0);
  top_layout->setSpacing(0);
  auto* menu_bar = new QMenuBar;
  menu_bar->setObjectName("app-menu");
  QMenu* app_menu = menu_bar->addMenu("Zembrit");
  if (quit_action) {
    app_menu->addAction(quit_action);
    addAction(quit_action);
  }
  title_bar_ = new AppTitleBar("Zembrit");
  top_layout->addWidget(menu_bar);
  top_layout->addWidget(title_bar_);
  setMenuWidget(top);

  // 2. The print task panel in the centre.
  content_ = new ContentPanel;
  auto* content_dock = new QDockWidget;
  content_dock->setObjectName("content_panel");
  content_dock->setWindowTitle("Print Tasks");
  content_dock->setTitleBarWidget(dock_title("icons/printer.svg", "Print Tasks"));
  content_dock->setFeatures(QDockWidget::NoDockWidgetFeatures);
  content_dock->setWidget(content_);
  setCentralWidget(content_dock);

  // 3. The sidebar, docked left and open.
  sidebar_ = new SidebarPanel;
  auto* sidebar_dock = new QDockWidget;
  sidebar_dock->setObjectName("sidebar_panel");
  sidebar_dock->setWindowTitle("Sidebar");
  sidebar_dock->setTitleBarWidget(dock_title("icons/panel-left.svg", "Sidebar"));
  sidebar_dock->setFeatures(QDockWidget::NoDockWidgetFeatures);
  sidebar_dock->setWidget(sidebar_);
  // 240 px at every window size: a narrow window takes its room from the print task panel, whose
  // controls wrap.
  sidebar_dock->setMinimumWidth(240);
  addDockWidget(Qt::LeftDockWidgetArea, sidebar_dock);
  resizeDocks({sidebar_dock}, {240}, Qt::Horizontal);

  // 4. The sidebar's selections reach the print task panel.
  sidebar_->set_selection_handler(
      [this](const SidebarSelectionEvent& event) { forward_sidebar_event(event); });
  log::debug(kAppTarget, "✅ EventEmitter pattern established: Sidebar -> ContentPanel");

  // The status bar: cloud print indicator on the left, the version on the right.
  cloud_indicator_ = new QWidget;
  auto* indicator_layout = new QHBoxLayout(cloud_indicator_);
  indicator_layout->setContentsMargins(8, 0, 8, 0);
  indicator_layout->setSpacing(6);
  cloud_icon_ = new QLabel;
  cloud_label_ = new QLabel;
  cloud_label_->setObjectName("cloud-print-label");
  indicator_layout->addWidget(cloud_icon_);
  indicator_layout->addWidget(cloud_label_);
  statusBar()->addWidget(cloud_indicator_);
  auto* version = new QLabel(QString::fromStdString(version_label_text()));
  version->setObjectName("version");
  version->setContentsMargins(8, 0, 8, 0);
  statusBar()->addPermanentWidget(version);
  statusBar()->setSizeGripEnabled(false);
  show_cloud_state(CloudPrintState::None);

  // The window opens with the focus on "Print Document", and shows it.
  mark_focus_from_the_start(this);
  press_focused_buttons_with_return(this);
  content_->print_document_button()->setFocus();

  log::debug(kAppTarget, "MainLayout::new - Components created");

  render_timer_ = new QTimer(this);
  render_timer_->setInterval(100);
  QObject::connect(render_timer_, &QTimer::timeout, this, [this] { frame(); });
  render_timer_->start();
}

MainLayout::~MainLayout() = default;

void MainLayout::show_cloud_state(CloudPrintState state) {
  const int index = static_cast<int>(state);
  if (index == shown_cloud_state_) return;
  shown_cloud_state_ = index;
  const QColor color = cloud_color(state);
  cloud_indicator_->setObjectName(text_of(element_id(state)));
  cloud_icon_->setPixmap(icon(cloud_icon(state), color).pixmap(16, 16));
  cloud_label_->setText(text_of(label(state)));
  QPalette palette = cloud_label_->palette();
  palette.setColor(QPalette::WindowText, color);
  cloud_label_->setPalette(palette);
}

void MainLayout::set_offscreen_seen(bool seen) { g_offscreen_seen = seen; }

bool MainLayout::seen() const {
  if (!isVisible() || isMinimized()) return false;
  if (!g_offscreen_seen && QGuiApplication::platformName() == QLatin1String("offscreen")) return false;
  const QWindow* handle = windowHandle();
  return handle && handle->isExposed();
}

void MainLayout::frame() {
  AppState* state = AppState::try_global();
  // A deep link's activation shows a hidden or minimized window too.
  if (!WINDOW_ACTIVATION_FLAG.load() && state && !seen()) {
    state->take_refresh_events();
    // The update reports are taken in too; the title bar shows the last one once seen.
    if (UpdateManager* manager = update_manager()) manager->process_messages();
    unseen_frames_ = true;
    return;
  }
  if (std::exchange(unseen_frames_, false) && state) {
    // What happened meanwhile was not read: the job list and counts once, now.
    if (state->clock->steady_now() - state->last_refresh < TASK_REFRESH_INTERVAL) state->reload_tasks_later();
  }
  render();
}

void MainLayout::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  QTimer::singleShot(0, this, [this] { frame(); });
}

void MainLayout::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && !isMinimized())
    QTimer::singleShot(0, this, [this] { frame(); });
}

void MainLayout::render() {
  // A sign-in deep link brings the window to the front at the next render, once.
  if (WINDOW_ACTIVATION_FLAG.exchange(false)) {
    log::debug(kAppTarget, "Activating window due to OAuth callback");
    showNormal();
    raise();
    activateWindow();
    log::debug(kAppTarget, "Window activated and flag cleared");
  }
  AppState* state = AppState::try_global();
  if (!state) return;
  content_->render();
  sidebar_->render();
  title_bar_->render();
  show_cloud_state(state->cloud_print_state.get());
  if (theme_mode() != shown_theme_) {
    shown_theme_ = theme_mode();
    statusBar()->setStyleSheet(QString("QStatusBar { background: %1; border-top: 1px solid %2; }")
                                   .arg(theme().status_bar.name(), theme().border.name()));
    for (QLabel* image : findChildren<QLabel*>("dock-icon"))
      image->setPixmap(icon_at(image->property("icon-path").toString().toStdString()).pixmap(16, 16));
    shown_cloud_state_ = -1;  // the indicator's colour follows the theme
    show_cloud_state(state->cloud_print_state.get());
  }
}

void MainLayout::closeEvent(QCloseEvent* event) {
  // The window stays until Quit hides it, and Quit ends the event loop only after the job being
  // printed has finished: ending at the last window's close would cut that job off.
  event->ignore();
  if (quit_requested_) return;
  quit_requested_ = true;
  log::info(kAppTarget, "Main window closed, quitting");
  QTimer::singleShot(0, qApp, [] { on_quit(); });
}

void MainLayout::forward_sidebar_event(const SidebarSelectionEvent& event) {
  log::debug(kAppTarget, "🎧 MainLayout forwarding SidebarSelectionEvent: {}", debug_text(event));
  content_->on_sidebar_selection(event);
}

}  // namespace zembrit::ui
