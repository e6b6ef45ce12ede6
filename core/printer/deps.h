#pragma once
// What the shared printer services use of the engine: the catalogue (a preset's printer), the
// map of services by name, the map of their mDNS registrations and the quit token that ends
// their state monitors.
//
//   auto manager = printer::make_manager(printer::sharing_deps(*ctx));   // at start-up
//
// The printer registry's refresh (windows_printers.h, poll.h) takes the registry alone.

#include <map>
#include <memory>
#include <string>

#include "async/cancellation_token.h"
#include "async/fwd.h"
#include "async/in_flight.h"
#include "database/handle.h"
#include "types/fwd.h"

namespace zembrit {
class AppContext;
}

namespace zembrit::printer {

struct SharingDeps {
  database::Database db;
  // Service name -> service; written only by AirPrinterManager::add_printer.
  std::shared_ptr<async::Mutex<std::map<std::string, AirPrinterService>>> services;
  // Registration key ("name@host") -> the advertisement that is on.
  std::shared_ptr<async::Mutex<std::map<std::string, MdnsRegistration>>> registrations;
  // Cancelled at quit: every state monitor then withdraws its announcement and ends.
  async::CancellationToken quit;
  // Each state monitor holds a ticket while it runs: a quit waits for their withdrawals.
  async::InFlight monitors;
};

// The deps of `context`. They are shared handles of their own and do not keep the context alive.
SharingDeps sharing_deps(const AppContext& context);

}  // namespace zembrit::printer
