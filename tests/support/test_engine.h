#pragma once
// The engine's shared pieces for a test, all below one temporary folder (the layout the program
// uses without per-user folders): a test fills the dependency struct of the module it tests with
// just the pieces it uses, and keeps the other ends (the job queue's receiver, an event
// subscription) to watch what the module did.
//
//   testing::TestEngine engine(dir.path());
//   webapp::WebappDeps deps{.db = engine.db, .blobs_dir = engine.folders.blobs_dir,
//                           .printers = engine.printers, .jobs = engine.job_sender};
//   auto events = engine.event_sender.subscribe();
//
// Header only: only tests that already link the context and database modules include it.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <stdexcept>

#include "async/broadcast.h"
#include "async/cancellation_token.h"
#include "async/channel.h"
#include "async/in_flight.h"
#include "async/mutex.h"
#include "base/clock.h"
#include "context/document_map.h"
#include "context/event_sink.h"
#include "context/folders.h"
#include "context/oauth_channel.h"
#include "context/printer_registry.h"
#include "context/printer_sharing.h"
#include "context/settings_cells.h"
#include "context/sign_in.h"
#include "database/database.h"
#include "database/handle.h"
#include "types/events.h"
#include "types/oauth_callback.h"
#include "types/print_job.h"
#include "types/printer.h"
#include "types/services.h"

namespace zembrit::testing {

template <class T>
std::shared_ptr<async::Mutex<T>> shared_async(T value) {
  return std::make_shared<async::Mutex<T>>(std::move(value));
}

// Both ends of a channel, each behind the async mutex the engine keeps it in.
template <class T>
struct SharedChannel {
  std::shared_ptr<async::Mutex<async::Sender<T>>> sender;
  std::shared_ptr<async::Mutex<async::Receiver<T>>> receiver;

  explicit SharedChannel(std::size_t capacity) {
    auto [tx, rx] = async::channel<T>(capacity);
    sender = shared_async(std::move(tx));
    receiver = shared_async(std::move(rx));
  }
};

// Opened and migrated in the constructor; a test whose catalogue cannot open fails there.
inline database::Database open_test_database(const std::filesystem::path& path, std::shared_ptr<Clock> clock) {
  auto db = database::open(path, std::move(clock));
  if (!db) throw std::runtime_error("the test catalogue did not open: " + db.error().message);
  return std::move(*db);
}

struct TestEngine {
  explicit TestEngine(const std::filesystem::path& root, std::shared_ptr<Clock> clock_in = Clock::system())
      : folders(fallback_layout(root)),
        clock(std::move(clock_in)),
        db(open_test_database(folders.db_path, clock)) {
    std::error_code ec;
    for (const auto& dir : {folders.blobs_dir, folders.preference_dir, folders.scripts_dir, folders.logs_dir})
      std::filesystem::create_directories(dir, ec);
    auto [tx, rx] = async::broadcast<AppEvent>(16);
    event_sender = std::move(tx);
    event_keeper = std::move(rx);
  }

  FolderLayout folders;
  std::shared_ptr<Clock> clock;
  database::Database db;

  std::shared_ptr<PrinterRegistry> printers = std::make_shared<PrinterRegistry>();
  std::shared_ptr<OAuthToken> token = std::make_shared<OAuthToken>();
  std::shared_ptr<JobHandling> job_handling = std::make_shared<JobHandling>();
  std::shared_ptr<DocumentMap> documents = std::make_shared<DocumentMap>();
  std::shared_ptr<SignInGuard> sign_in = std::make_shared<SignInGuard>(clock);
  async::CancellationToken quit;
  async::InFlight jobs_running;
  async::InFlight sharing_monitors;

  SharedChannel<PrintJob> jobs{32};
  SharedChannel<BridgeRequest> bridge_requests{1};
  SharedChannel<BridgeResponse> bridge_responses{1};
  SharedChannel<OAuthCallbackEvent> oauth_callbacks{1};

  std::shared_ptr<async::Mutex<std::map<std::string, AirPrinterService>>> shared_printers =
      shared_async(std::map<std::string, AirPrinterService>{});
  std::shared_ptr<async::Mutex<std::map<std::string, MdnsRegistration>>> registrations =
      shared_async(std::map<std::string, MdnsRegistration>{});

  // Subscribe to see the events sent from then on.
  async::BroadcastSender<AppEvent> event_sender;
  EventSink events() const { return EventSink(event_sender); }

  // The sharing switches over this engine's catalogue, registry and services; `managers` gives
  // each switch its printer manager (none when empty). They keep the registry alive.
  std::shared_ptr<PrinterSharing> printer_sharing(PrinterSharing::ManagerSource managers = {}) const {
    struct Held {
      std::shared_ptr<PrinterRegistry> registry;
      PrinterSharing sharing;
      Held(const TestEngine& engine, PrinterSharing::ManagerSource managers)
          : registry(engine.printers), sharing(engine.db, *registry, engine.shared_printers, std::move(managers)) {}
    };
    auto held = std::make_shared<Held>(*this, std::move(managers));
    return std::shared_ptr<PrinterSharing>(held, &held->sharing);
  }

 private:
  // Keeps the broadcast open while no test subscription is alive.
  async::BroadcastReceiver<AppEvent> event_keeper;
};

}  // namespace zembrit::testing
