#pragma once
// What the window uses of the engine, handed to AppState once by the window module's entry:
//
//   ui::init_app(argc, argv, ui::window_deps(ctx), std::move(options));
//
// The views reach these through AppState's accessors (state.db(), state.events(), ...).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_state/deps.h"
#include "async/broadcast.h"
#include "async/cancellation_token.h"
#include "async/fwd.h"
#include "base/error.h"
#include "context/event_sink.h"
#include "context/printer_registry.h"
#include "context/settings_cells.h"
#include "database/handle.h"
#include "types/fwd.h"

namespace zembrit {
class AppContext;
class PrinterSharing;
}

namespace zembrit::ui {

// The sharing switches of the task panel: a printer's "AirPrint" switch (the printer found by
// id, and by name among never-saved records) and a preset's switch. Each saves the flag, then
// switches the advertisement.
struct SharingCalls {
  std::function<boost::asio::awaitable<Result<>>(std::int64_t printer_id, std::string printer_name, bool enabled)>
      set_printer_sharing;
  std::function<boost::asio::awaitable<Result<>>(std::int64_t preset_id, bool shared)> set_preset_sharing;
};

// What the print dialog's "Print" uses: the blob folder the file is copied into, the catalogue
// the job is saved in, the events that announce it and the print queue.
struct JobSubmission {
  std::filesystem::path blobs_dir;
  database::Database db;
  EventSink events;
  std::shared_ptr<async::Mutex<async::Sender<PrintJob>>> jobs;
};

struct WindowDeps {
  // The cloud print service (the sign-in page is under it): https, host only, no trailing slash.
  std::string endpoint;
  // Holds preferences.toml and the stored token file.
  std::filesystem::path preference_dir;
  // Printed files are kept here under their content's name.
  std::filesystem::path blobs_dir;
  database::Database db;
  std::shared_ptr<const PrinterRegistry> printers;  // read only: the window never writes it
  std::shared_ptr<JobHandling> job_handling;
  EventSink events;
  // The engine's event broadcast, for the window's subscription to it.
  std::shared_ptr<const async::BroadcastSender<AppEvent>> event_source;
  std::shared_ptr<async::Mutex<async::Sender<PrintJob>>> jobs;
  // Pending sign-ins, the OAuth token and the callback channel (sign-in action, deep links).
  app_state::SignInDeps sign_in;
  // Cancelled by Quit: the engine's tasks end.
  async::CancellationToken quit;
  SharingCalls sharing;
};

// The switches of `sharing`, which each call keeps alive.
SharingCalls sharing_calls(std::shared_ptr<PrinterSharing> sharing);

// The deps of `context` as they stand now (texts and folders are copied); each handle keeps the
// context alive.
WindowDeps window_deps(const std::shared_ptr<AppContext>& context);

}  // namespace zembrit::ui
