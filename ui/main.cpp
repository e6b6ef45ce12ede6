// The desktop program: builds the engine context, opens the daily log, makes sure it is the only
// instance, starts the engine thread and hands the main thread to the UI. Without a display it
// runs on as a headless print server until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <variant>

#include "base/allocator.h"
#include "context/context.h"
#include "log/daily_file.h"
#include "log/log.h"
#include "printer/sharing.h"
#include "reactor/job_activity.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "startup/assets_dir.h"
#include "startup/engine_thread.h"
#include "startup/single_instance.h"
#include "startup/update_adapter.h"
#include "state/deep_links.h"
#include "types/url.h"

namespace {

constexpr std::string_view kTarget = "zembrit";

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zembrit;
  allocator::tune();

  // 1. The one context (the command line is parsed here).
  std::shared_ptr<AppContext> ctx = AppContext::create_or_exit();

  // 2-4. The daily log file, its writer thread and the filter.
  std::error_code ec;
  std::filesystem::create_directories(ctx->logs_dir, ec);
  if (ec) fatal("Failed to create log directory: " + ec.message());
  auto log_file = log::start_daily_log(ctx->logs_dir);
  if (!log_file) fatal("Failed to open the log file: " + log_file.error().message);
  auto flush_log = [file = *log_file] { file->flush(); };

  // 5. The scripts folder as a directory URL.
  auto root = url::from_file_path(std::filesystem::absolute(ctx->scripts_dir) / "");
  if (!root) fatal("Failed to create root URL from the scripts folder: " + root.error().message);
  const std::string root_url = root->as_str();
  log::debug(kTarget, "Root URL: {}", root_url);

  // 6. The printer managers: one in the context's slot, one for the engine.
  ctx->set_printer_manager_factory(printer::make_printer_manager_factory());
  ctx->set_self_ref(ctx);
  std::shared_ptr<printer::AirPrinterManager> engine_manager = printer::make_manager(ctx);

  // 7. Only one instance: checked before anything else starts, so that a second instance never
  // runs an engine on the same catalogue. A second instance hands its deep links over.
  const auto instance = startup::check_single_instance();
  if (std::holds_alternative<startup::AnotherInstance>(instance)) {
    std::vector<std::string> links;
    for (int i = 1; i < argc; ++i)
      if (ui::is_deep_link(argv[i])) links.emplace_back(argv[i]);
    if (!links.empty()) ui::send_deep_links(links);
    log::info(kTarget, "Another instance is already running. Exiting...");
    flush_log();
    std::_Exit(0);
  }
  if (const auto* error = std::get_if<startup::InstanceCheckError>(&instance))
    log::error(kTarget, "Error checking application singleton: {}", error->text);
  else
    log::info(kTarget, "Application started successfully as the only instance");

  // 8. The engine thread.
  startup::start_engine_thread({ctx, ctx, engine_manager, root_url, ctx->scripts_dir, flush_log});

  // 9. The asset folder.
  ui::Assets::install(ui::Assets(startup::assets_base_dir()));

  // 10. The UI: a window when a display can be opened, else the program runs on headless.
  ui::AppOptions options;
  options.init_updater = [base = ctx->endpoint] { return startup::init_update_manager(base); };
  options.flush_log = flush_log;
  options.wait_for_printing = [](std::chrono::milliseconds limit) { return reactor::wait_until_no_job(limit); };
  options.wait_for_withdrawals = [ctx](std::chrono::milliseconds limit) { return printer::wait_for_monitors(*ctx, limit); };
  ui::init_app(argc, argv, ctx, std::move(options));
  // Deep links (zembrit: URLs) handed over by the system or by a second instance.
  std::error_code exe_error;
  static auto deep_links = ui::start_deep_links(ctx, std::filesystem::read_symlink("/proc/self/exe", exe_error));
  const int status = ui::run_app();

  // 11. The engine and job threads are not waited for: write out the log and end the process.
  flush_log();
  std::_Exit(status);
}
