#pragma once
// The desktop program's UI: the one entry point the program's main calls once the engine thread
// runs. No Qt type appears here.
//
//   ui::AppOptions options;
//   options.init_updater = [] { return updater::init(); };   // optional
//   options.flush_log = [file] { file->flush(); };            // optional
//   ui::init_app(argc, argv, ui::window_deps(ctx), std::move(options));  // false: headless
//   return ui::run_app();                                     // until Quit, SIGINT or SIGTERM

#include <chrono>
#include <functional>
#include <memory>

namespace zembrit::ui {

class MainLayout;
class UpdateManager;
struct WindowDeps;  // ui/state/window_deps.h

inline constexpr std::chrono::seconds kKeepAlivePeriod{5};
// How long Quit waits for the job being printed.
inline constexpr std::chrono::seconds kQuitPrintWait{10};
// How long Quit waits for the shared printers' monitors to withdraw their announcements.
inline constexpr std::chrono::seconds kQuitWithdrawalWait{2};

struct AppOptions {
  // Creates the update manager; it is registered for the title bar. None: no update manager.
  std::function<std::shared_ptr<UpdateManager>()> init_updater{};
  // Waits at most the given time for the job being printed (none: returns at once); true when
  // nothing is printing any more.
  std::function<bool(std::chrono::milliseconds)> wait_for_printing{};
  // Waits at most the given time for the shared printers' state monitors, which withdraw their
  // announcements once the quit token is cancelled; true when all have ended.
  std::function<bool(std::chrono::milliseconds)> wait_for_withdrawals{};
  // Writes out the log lines queued so far.
  std::function<void()> flush_log{};
};

// Creates the UI application (with a display when one can be opened, else windowless), binds
// Quit (Ctrl+Q and the "Zembrit" menu's "Quit"), builds AppState, starts the UI runtime and the
// background tasks, creates the update manager, sets the light theme and opens the main window.
// Returns whether the window opened; a failure is logged ("Failed to create window: ...") and the
// program runs on without a window. An application created beforehand (tests) is used as it is.
bool init_app(int& argc, char** argv, WindowDeps deps, AppOptions options = {});

// Runs the UI event loop until Quit, or SIGINT / SIGTERM (which quit the same way); returns 0.
int run_app();

// The main window, while it is open.
MainLayout* main_window();

// Quit: cancels the engine's quit token, waits (bounded) for the printers' withdrawals and the
// job being printed, flushes the log and ends the event loop.
void on_quit();

}  // namespace zembrit::ui
