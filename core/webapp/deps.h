#pragma once
// What the HTTP service and its IPP endpoint use of the engine: the catalogue, the folder of kept
// documents, the printer registry, the job handling mode, the print queue, the shared printers'
// services, the sign-in's hand-over and the request bridge's two channel ends.
//
//   auto served = co_await webapp::serve(webapp_deps(ctx), options);   // at start-up
//   testing::TestServer server(testing::engine_deps(engine));          // a test (deps_test_util.h)
//
// Built once; the routes hold it, and each handler takes the deps (or the one handle) it uses.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app_state/deps.h"
#include "async/cancellation_token.h"
#include "async/fwd.h"
#include "async/in_flight.h"
#include "context/event_sink.h"
#include "context/printer_registry.h"
#include "context/settings_cells.h"
#include "database/handle.h"
#include "types/fwd.h"
#include "webapp/ipp_job_owners.h"
#include "webapp/peer_turns.h"

namespace zembrit {
class AppContext;
}

namespace zembrit::webapp {

// The services of the shared printers and presets by name, kept by the sharing; the IPP endpoint
// holds its lock while it looks a service up.
using SharedPrinters = std::shared_ptr<async::Mutex<std::map<std::string, AirPrinterService>>>;

// Slots for half the threads for blocking calls, at least one.
std::shared_ptr<async::Slots> make_lan_reads();

struct WebappDeps {
  database::Database db;
  // Documents of submitted jobs are kept here under their content's name.
  std::filesystem::path blobs_dir;
  std::shared_ptr<PrinterRegistry> printers;
  std::shared_ptr<JobHandling> job_handling;
  // The print queue.
  std::shared_ptr<async::Mutex<async::Sender<PrintJob>>> jobs;
  SharedPrinters shared_printers;
  // The OAuth callback route hands tokens over through these.
  app_state::SignInDeps sign_in;
  // POST "/test" sends a request on one and waits for the answer on the other.
  std::shared_ptr<async::Mutex<async::Sender<BridgeRequest>>> bridge_requests;
  std::shared_ptr<async::Mutex<async::Receiver<BridgeResponse>>> bridge_responses;
  // After Quit no submission is saved; one saved is answered at once, without waiting for room
  // on the print queue (it prints at the next start).
  async::CancellationToken quit{};
  // Every print submission holds a ticket until its reply has gone out: Quit waits for them.
  async::InFlight print_replies{};
  // The turns of each peer address's IPP requests.
  std::shared_ptr<PeerTurns> ipp_turns = std::make_shared<PeerTurns>();
  // Who asked for each job taken over IPP in this run.
  std::shared_ptr<IppJobOwners> ipp_owners = std::make_shared<IppJobOwners>();
  // Where a job canceled over IPP is announced.
  EventSink events;
  // The catalogue reads of IPP requests from peers on the network (Get-Jobs parts,
  // Get-Job-Attributes) that run at once, all peers together: half the threads for blocking
  // calls, so that the other half stays for this machine's own clients and the engine.
  std::shared_ptr<async::Slots> lan_reads = make_lan_reads();
};

// The deps of `context` (the folder is copied); each handle keeps the context alive.
WebappDeps webapp_deps(const std::shared_ptr<AppContext>& context);

}  // namespace zembrit::webapp
