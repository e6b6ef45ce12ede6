// The desktop program: builds the engine context, opens the daily log, makes sure it is the only
// instance, starts the engine thread and hands the main thread to the UI. Without a display it
// runs on as a headless print server until SIGINT or SIGTERM.
//
// The executable holds the engine only: the window (Qt) and the script runtime (libnode) are
// modules opened when first needed (modules/module_file.h), so that `--help` and a headless
// start's first answers pay for neither.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <variant>

#include "base/allocator.h"
#include "context/context.h"
#include "database/database.h"
#include "log/daily_file.h"
#include "log/log.h"
#include "modules/module_file.h"
#include "modules/ui_module.h"
#include "platform/cups_library.h"
#include "printer/sharing.h"
#include "reactor/kept_outcomes.h"
#include "reactor/start.h"
#include "shell/app.h"
#include "startup/engine_thread.h"
#include "startup/single_instance.h"
#include "startup/termination_signals.h"
#include "types/url.h"

namespace {

constexpr std::string_view kTarget = "zembrit";

// How long a headless start waits for its HTTP service before it opens the window's module anyway.
constexpr std::chrono::seconds kListeningWait{30};

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

// A display or a Qt platform named in the environment: the window is wanted at once.
bool window_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

zembrit::Result<const zembrit::modules::UiModule*> ui_module() {
  using namespace zembrit;
  auto entry = modules::open_module(modules::kUiModuleFile, modules::kUiModuleEntry);
  if (!entry) return std::unexpected(entry.error());
  return reinterpret_cast<modules::UiModuleEntry>(*entry)();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zembrit;
  allocator::tune();

  // 1. The one context, over the command line (`--help` and `--version` end the process there,
  // before any library but the engine's own is mapped). The spooler's library loads meanwhile on
  // a thread of its own: the engine lists the printers with it before its first answer.
  ContextOptions context_options;
  context_options.cli = Cli::parse();
  // A new catalogue is made with its default preset (the engine's start finds it there).
  context_options.first_rows = [](const database::Database& db) {
    return database::save_preset(db, reactor::default_preset());
  };
  platform::preload_cups_library();
  std::shared_ptr<AppContext> ctx = AppContext::create_or_exit(std::move(context_options));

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
  std::shared_ptr<printer::AirPrinterManager> engine_manager = printer::make_manager(printer::sharing_deps(*ctx));

  // 7. Only one instance: checked before anything else starts, so that a second instance never
  // runs an engine on the same catalogue. A second instance hands its deep links over.
  const auto instance = startup::check_single_instance();
  if (std::holds_alternative<startup::AnotherInstance>(instance)) {
    if (argc > 1) {
      if (auto ui = ui_module())
        (*ui)->hand_over_deep_links(argc, argv);
      else
        log::error(kTarget, "{}", ui.error().message);
    }
    log::info(kTarget, "Another instance is already running. Exiting...");
    flush_log();
    std::_Exit(0);
  }
  if (const auto* error = std::get_if<startup::InstanceCheckError>(&instance))
    log::error(kTarget, "Error checking application singleton: {}", error->text);
  else
    log::info(kTarget, "Application started successfully as the only instance");

  // SIGINT and SIGTERM quit the program; until the UI takes them over they are kept.
  startup::keep_termination_signals();

  // 8. The engine thread.
  auto listening = std::make_shared<std::promise<void>>();
  std::future<void> listened = listening->get_future();
  auto on_listening = [listening, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] { listening->set_value(); });
  };
  startup::start_engine_thread(
      {app_state::sign_in_deps(ctx), ctx, engine_manager, root_url, ctx->scripts_dir, flush_log, on_listening});

  // 9-10. The UI (its module): a window when a display can be opened, else the program runs on
  // headless. Without a display the module is opened once the HTTP service has written its first
  // reply, or shortly after it listens when no request comes.
  if (!window_named()) (void)listened.wait_for(kListeningWait);
  ui::AppOptions options;
  options.flush_log = flush_log;
  // Quit lets the clients of print submissions hear whether their jobs were saved and the job that
  // prints finish, then writes what the catalogue could not take yet (saved for the next start
  // when it still cannot) and moves its log into the file; all of it within the one limit.
  options.wait_for_printing = [ctx](std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!ctx->print_replies.wait_until_none(deadline))
      log::warn(kTarget, "{} print submissions were still being answered when the time to quit was up",
                ctx->print_replies.count());
    const bool idle = ctx->jobs_running.wait_until_none(deadline);
    reactor::settle_catalogue(ctx->db, reactor::kept_outcomes_path(ctx->db_path), deadline);
    return idle;
  };
  options.wait_for_withdrawals = [sharing = printer::sharing_deps(*ctx)](std::chrono::milliseconds limit) {
    return printer::wait_for_monitors(sharing, limit);
  };
  auto ui = ui_module();
  if (!ui) {
    // The engine serves on; the main thread waits for the signal to quit and quits as the UI would.
    log::error(kTarget, "Failed to create window: {}", ui.error().message);
    std::fprintf(stderr, "%s\n", ui.error().message.c_str());
    startup::wait_for_termination_signal();
    log::info(kTarget, "Received termination signal, quitting");
    ctx->quit_token.cancel();
    (void)options.wait_for_withdrawals(std::chrono::milliseconds(ui::kQuitWithdrawalWait));
    (void)options.wait_for_printing(std::chrono::milliseconds(ui::kQuitPrintWait));
    flush_log();
    std::_Exit(0);
  }
  (*ui)->init(argc, argv, ctx, std::move(options));
  // A signal kept while the module loaded now reaches the UI's own handler.
  if (const int signal = startup::kept_termination_signal()) std::raise(signal);
  const int status = (*ui)->run();

  // 11. The engine and job threads are not waited for: write out the log and end the process.
  flush_log();
  std::_Exit(status);
}
