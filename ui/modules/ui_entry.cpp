// The window module's entry: the UI's part of the program's start-up.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>

#include "context/context.h"
#include "log/log.h"
#include "modules/ui_module.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "startup/assets_dir.h"
#include "startup/update_adapter.h"
#include "state/deep_links.h"
#include "state/window_deps.h"

namespace {

using namespace zembrit;

bool init(int& argc, char** argv, std::shared_ptr<AppContext> ctx, ui::AppOptions options) {
  // 9. The asset folder.
  ui::Assets::install(ui::Assets(startup::assets_base_dir()));
  // The window's deps of the engine, taken from the context here only.
  ui::WindowDeps deps = ui::window_deps(ctx);
  app_state::SignInDeps sign_in = deps.sign_in;
  // 10. The UI: a window when a display can be opened, else the program runs on headless.
  options.init_updater = [base = deps.endpoint] { return startup::init_update_manager(base); };
  const bool window = ui::init_app(argc, argv, std::move(deps), std::move(options));
  // Deep links (zembrit: URLs) handed over by the system or by a second instance.
  std::error_code exe_error;
  static auto deep_links =
      ui::start_deep_links(sign_in, std::filesystem::read_symlink("/proc/self/exe", exe_error));
  // The links this instance was started with (the system starts the program with one when none
  // runs) are handled like handed-over ones, once the event loop runs.
  if (!ctx->cli.deep_links.empty())
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [links = ctx->cli.deep_links, sign_in] { ui::on_open_urls(links, sign_in); }, Qt::QueuedConnection);
  return window;
}

void hand_over_deep_links(int argc, char** argv) {
  std::vector<std::string> links;
  for (int i = 1; i < argc; ++i)
    if (ui::is_deep_link(argv[i])) links.emplace_back(argv[i]);
  if (links.empty()) return;
  if (auto sent = ui::send_deep_links(links); !sent)
    log::error("zembrit", "Failed to hand the deep link to the running instance: {}", sent.error().message);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const zembrit::modules::UiModule* zembrit_ui_module() {
  static const zembrit::modules::UiModule module{&init, &ui::run_app, &hand_over_deep_links};
  return &module;
}
