#pragma once
// The engine's start-up: brings up everything the engine runs in the background, in a fixed
// order, then serves the local HTTP service for the life of the process.
//
//   // on the engine thread's multi-threaded runtime:
//   co_await reactor::start(ctx, printer_manager, root_url, ctx->scripts_dir);
//
// A failure of the HTTP service ends the process with status 1 (after the log is written out).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "database/handle.h"
#include "types/print_preset.h"
#include "types/printer.h"

namespace zembrit {
class AppContext;
class PrinterRegistry;
}

namespace zembrit::printer {
class AirPrinterManager;
}

namespace zembrit::reactor {

struct StartOptions {
  // Called before the process ends with status 1 (writes out the queued log lines).
  std::function<void()> flush_log;
  // Called once the HTTP service listens (its first answers can be served).
  std::function<void()> on_listening;
};

// The "Default" preset that every catalogue has.
PrintPreset default_preset();

boost::asio::awaitable<Result<>> start(std::shared_ptr<AppContext> context,
                                       std::shared_ptr<printer::AirPrinterManager> printer_manager, std::string root_url,
                                       std::filesystem::path scripts_dir, StartOptions options = {});

// The start-up's save of the registry's current printers to the catalogue (names containing
// "Microsoft" or "WPS" left out), keeping the id, shared flag and uuid that the catalogue holds
// for each; the registry takes the stored ids. Returns the records.
std::vector<Printer> save_current_printers(const database::Database& db, PrinterRegistry& printers);

// The printer poll's printers found for the first time: each saved as at the start
// (save_current_printers) and, when idle, given its shared-printer service (announced only when
// the catalogue says it is shared), so that its sharing switch works at once.
boost::asio::awaitable<void> add_new_printers(database::Database db, std::shared_ptr<PrinterRegistry> printers,
                                              std::shared_ptr<printer::AirPrinterManager> printer_manager,
                                              std::vector<Printer> found);

// The spawned task of the preset-sharing step.
boost::asio::awaitable<void> share_preset_task(PrintPreset preset,
                                               std::shared_ptr<printer::AirPrinterManager> printer_manager);

}  // namespace zembrit::reactor
