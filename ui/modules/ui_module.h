#pragma once
// The window's module (libzembrit-ui.so): Qt, the UI shell and views, AppState, the update
// manager's window side and the deep links. The program opens it at once when a display or a Qt
// platform is named, and otherwise once its HTTP service has written its first reply (or 100 ms
// after it listens, when no request comes): a headless start serves its first answers before Qt
// is mapped.

#include <memory>
#include <string_view>

#include "shell/app.h"

namespace zembrit {
class AppContext;
}

namespace zembrit::modules {

inline constexpr std::string_view kUiModuleFile = "libzembrit-ui.so";
inline constexpr std::string_view kUiModuleEntry = "zembrit_ui_module";

// What the module offers; its entry function returns the one instance.
struct UiModule {
  // The asset folder, ui::init_app (with the update manager for the context's web service) and
  // the deep links (URL handler and listener); whether the window opened.
  bool (*init)(int& argc, char** argv, std::shared_ptr<AppContext> ctx, ui::AppOptions options);
  // ui::run_app: the event loop until Quit, SIGINT or SIGTERM; the exit status.
  int (*run)();
  // A second instance: hands the deep links among the arguments to the running one.
  void (*hand_over_deep_links)(int argc, char** argv);
};

using UiModuleEntry = const UiModule* (*)();

}  // namespace zembrit::modules
