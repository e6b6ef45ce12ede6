#pragma once
// The engine thread: its own multi-threaded async runtime, on which the OAuth token task and the
// engine start-up run for the life of the process.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app_state/deps.h"

namespace zembrit {
class AppContext;
}
namespace zembrit::printer {
class AirPrinterManager;
}

namespace zembrit::startup {

struct EngineValues {
  app_state::SignInDeps sign_in;              // for the OAuth token task
  std::shared_ptr<AppContext> engine_context;  // for the engine start-up
  std::shared_ptr<printer::AirPrinterManager> printer_manager;
  std::string root_url;
  std::filesystem::path scripts_dir;
  // Writes out the queued log lines (before the process ends with status 1).
  std::function<void()> flush_log;
  // Called once the engine's HTTP service listens.
  std::function<void()> on_listening;
};

// Starts the detached engine thread; returns at once.
void start_engine_thread(EngineValues values);

}  // namespace zembrit::startup
