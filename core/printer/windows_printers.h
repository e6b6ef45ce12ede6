#pragma once
// Refilling the engine's printer registry from the print queues the spooler reports.
//
//   auto done = co_await printer::update_windows_printers(registry);   // a shared PrinterRegistry

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "platform/spooler.h"

namespace zembrit {
class PrinterRegistry;
}

namespace zembrit::printer {

// Replaces the registry's content by the queues of `spooler`, under one write lock, so readers
// never see a half-filled map. Queues that are gone leave the registry; a queue that is already
// there is merged in as PrinterRegistry::upsert merges a record without database id: state,
// description, location and model are refreshed, while the entry's shared flag, id, uuid and
// other fields stay. On an enumeration failure the registry keeps its content.
Result<> refill_windows_printers(PrinterRegistry& registry, platform::Spooler& spooler);

// The same on the process's spooler, as an operation of the engine's runtime.
boost::asio::awaitable<Result<>> update_windows_printers(std::shared_ptr<PrinterRegistry> registry);

}  // namespace zembrit::printer
