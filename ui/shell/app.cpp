#include "shell/app.h"

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QKeySequence>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "shell/log_target.h"
#include "shell/main_layout.h"
#include "shell/runtime.h"
#include "shell/tasks.h"
#include "shell/theme.h"
#include "shell/update_source.h"
#include "shell/window_geometry.h"
#include "ui/state/app_state.h"
#include "ui/state/log_target.h"

namespace zembrit::ui {
namespace {

// Platforms tried when the user names none: a display, else a windowless one. With no display
// named in the environment the windowless one is taken straight away, so that a headless start
// loads neither the X11 plugin nor its libraries.
constexpr const char* kPlatformFallback = "xcb;minimal";
constexpr const char* kWindowlessPlatform = "minimal";

bool display_named() {
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

AppOptions g_options;
MainLayout* g_window = nullptr;
QAction* g_quit_action = nullptr;
int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the program through Quit, with or without a window.
void install_signal_handlers() {
  if (g_signal_pipe[0] >= 0) return;
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
    char buffer[16];
    while (::read(g_signal_pipe[0], buffer, sizeof buffer) > 0) {
    }
    log::info(kAppTarget, "Received termination signal, quitting");
    on_quit();
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The application object, made over the process's arguments. Without a platform named by the
// user, a display is tried first and a windowless platform after it, so that a machine without
// display still runs the engine.
bool make_application(int& argc, char** argv) {
  if (QCoreApplication::instance()) return false;
  static std::vector<std::string> arg_texts;
  static std::vector<char*> args;
  static int arg_count = 0;
  arg_texts.assign(argv, argv + argc);
  const bool fallback = qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
  if (fallback) {
    arg_texts.push_back("-platform");
    arg_texts.push_back(display_named() ? kPlatformFallback : kWindowlessPlatform);
  }
  for (auto& text : arg_texts) args.push_back(text.data());
  args.push_back(nullptr);
  arg_count = static_cast<int>(arg_texts.size());
  new QApplication(arg_count, args.data());
  return fallback;
}

// The primary screen less its panels and docks.
std::optional<QRectF> primary_screen_area() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  return QRectF(screen->availableGeometry());
}

boost::asio::awaitable<void> keep_alive() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kKeepAlivePeriod);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Opens the main window; an error text when there is no display to open it on.
std::optional<std::string> open_main_window() {
  if (QGuiApplication::platformName() == kWindowlessPlatform)
    return std::string("no display could be opened (tried: ") + kPlatformFallback +
           "); the program runs on without a window";
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
    return std::string("the application has no widget support");
  log::debug(kAppTarget, "Creating main layout and root component");
  g_window = new MainLayout(g_quit_action);
  g_window->setAttribute(Qt::WA_DeleteOnClose, false);
  log::debug(kAppTarget, "Root component created");
  const auto area = primary_screen_area();
  g_window->setMinimumSize(main_window_minimum(area));
  g_window->setGeometry(main_window_placement(area));
  g_window->show();
  g_window->raise();
  g_window->activateWindow();
  return std::nullopt;
}

}  // namespace

MainLayout* main_window() { return g_window; }

void start_background_tasks(AppState& state) {
  // Subscribed before the bridge starts, so that no event sent from now on is missed.
  auto receiver = state.subscribe_events();
  spawn_background_task(state, AppState::forward_core_events(std::move(receiver), state.refresh_sender));
  spawn_background_task(state, AppState::backup_refresh_loop(state.refresh_sender));
  log::debug(kStateTarget,
             "Started event-driven refresh with 100ms event checking and 15-second backup timer");
  state.refresh_printers();
  state.keep_alive_task = ui_runtime().spawn(keep_alive());
  log::debug(kStateTarget, "All background tasks started successfully");
}

void on_quit() {
  log::info(kAppTarget, "Quitting application via Cmd+Q shortcut or Quit menu item");
  if (AppState* state = AppState::try_global()) state->quit_token().cancel();
  log::debug(kAppTarget, "AppContext quit token cancelled");
  if (g_window) g_window->hide();
  // The monitors log their quit lines ("Received quit signal for printer ...") while they withdraw.
  if (g_options.wait_for_withdrawals) {
    if (!g_options.wait_for_withdrawals(std::chrono::milliseconds(kQuitWithdrawalWait)))
      log::warn(kAppTarget, "A printer announcement was still being withdrawn after {} s; quitting anyway",
                kQuitWithdrawalWait.count());
  }
  if (g_options.wait_for_printing) {
    if (!g_options.wait_for_printing(std::chrono::milliseconds(kQuitPrintWait)))
      log::warn(kAppTarget, "A print job was still running after {} s; quitting anyway",
                kQuitPrintWait.count());
  }
  if (g_options.flush_log) g_options.flush_log();
  QCoreApplication::quit();
}

bool init_app(int& argc, char** argv, WindowDeps deps, AppOptions options) {
  make_application(argc, argv);
  g_options = std::move(options);

  // Quit: Ctrl+Q anywhere in the window and the "Zembrit" menu's only item.
  if (!g_quit_action) {
    g_quit_action = new QAction("Quit", qApp);
    g_quit_action->setObjectName("Quit");
    // The platform's Quit key (Ctrl+Q on Linux desktops); Ctrl+Q where the platform has none.
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Quit);
    if (keys.isEmpty()) keys = {QKeySequence(Qt::CTRL | Qt::Key_Q)};
    g_quit_action->setShortcuts(keys);
    g_quit_action->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(g_quit_action, &QAction::triggered, qApp, [] { on_quit(); });
  }
  install_signal_handlers();
  log::debug(kAppTarget, "Modal component initialized successfully");

  AppState::init(std::move(deps));
  log::debug(kAppTarget, "App state initialized successfully with provided AppContext");

  ui_runtime();
  log::debug(kAppTarget, "UI async runtime ready with {} worker threads", kUiRuntimeWorkerThreads);

  start_background_tasks(AppState::global());
  log::debug(kAppTarget, "Background tasks started successfully");

  if (g_options.init_updater) set_update_manager(g_options.init_updater());
  log::debug(kAppTarget, "Update manager initialized successfully");

  apply_theme(ThemeMode::Light);

  if (auto error = open_main_window()) {
    log::error(kAppTarget, "Failed to create window: {}", *error);
    return false;
  }
  log::debug(kAppTarget, "Window created with Root component successfully");
  return true;
}

int run_app() {
  if (!QCoreApplication::instance()) return 0;
  QCoreApplication::exec();
  return 0;
}

}  // namespace zembrit::ui
