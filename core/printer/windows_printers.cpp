/*
 * Rebuilds the printer registry from the spooler's queue list under one write lock: a queue
 * already in the registry keeps its stored entry with the enumerated state, description, location
 * and model merged in, a new queue goes in as enumerated, and entries the spooler no longer
 * reports drop out. update_windows_printers runs the same refill on the process's spooler as an
 * awaitable.
 */
#include "printer/windows_printers.h"

#include <map>
#include <string>

#include "context/printer_registry.h"
#include "log/log.h"
#include "printer/log_target.h"
#include "winprint/printer_list.h"

namespace zembrit::printer {
namespace {

// The merge PrinterRegistry::upsert applies to an entry for a record with id 0.
void merge_enumerated(Printer& entry, Printer&& incoming) {
  entry.state = std::move(incoming.state);
  entry.description = std::move(incoming.description);
  entry.location = std::move(incoming.location);
  entry.model = std::move(incoming.model);
  // A stored uuid always survives, and an empty incoming one never blanks it; only an entry
  // without uuid takes the enumerated one.
  if (entry.uuid.empty() && !incoming.uuid.empty()) entry.uuid = std::move(incoming.uuid);
}

}  // namespace

Result<> refill_windows_printers(PrinterRegistry& registry, platform::Spooler& spooler) {
  auto list = winprint::get_printers(spooler);
  if (!list) {
    log::error(kTarget, "Failed to get Windows printers: {}", list.error().message);
    return std::unexpected(list.error());
  }
  auto map = registry.write();
  if (registry.poisoned()) {
    log::error(kTarget, "Failed to acquire write lock on printers map: {}", kPoisonedLock);
    return failf("Failed to acquire write lock on printers map: {}", kPoisonedLock);
  }
  // Built apart and moved in whole, so names absent from the list are gone after the move.
  std::map<std::string, Printer> refilled;
  for (Printer& queue : *list) {
    std::string name = queue.name;
    auto known = map->find(name);
    if (known == map->end()) {
      refilled.insert_or_assign(std::move(name), std::move(queue));
      continue;
    }
    // A copy of the stored entry, so its id, shared flag and creation time carry over.
    Printer entry = known->second;
    merge_enumerated(entry, std::move(queue));
    refilled.insert_or_assign(std::move(name), std::move(entry));
  }
  *map = std::move(refilled);
  log::debug(kTarget, "Found {} Windows printers", map->size());
  return {};
}

boost::asio::awaitable<Result<>> update_windows_printers(std::shared_ptr<PrinterRegistry> registry) {
  co_return refill_windows_printers(*registry, platform::default_spooler());
}

}  // namespace zembrit::printer
