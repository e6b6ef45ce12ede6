// The in-memory printer registry: snapshots and merging single records in.

#include <algorithm>

#include "context/printer_registry.h"
#include "context/log_target.h"
#include "log/log.h"

namespace zembrit {

std::vector<Printer> PrinterRegistry::snapshot() const {
  std::vector<Printer> copies;
  {
    // A poisoned registry is still read: every entry is a whole record.
    auto map = read();
    // The read guard lives only in this block, so sorting runs without the registry lock.
    copies.reserve(map->size());
    for (const auto& [name, printer] : *map) copies.push_back(printer);
  }
  // std::string compares as unsigned bytes, shorter prefix first.
  std::stable_sort(copies.begin(), copies.end(), [](const Printer& a, const Printer& b) {
    const bool a_idle = a.state == "idle", b_idle = b.state == "idle";
    if (a_idle != b_idle) return a_idle;
    return a.name < b.name;
  });
  return copies;
}

void PrinterRegistry::upsert(Printer incoming) {
  auto map = write();
  auto it = map->find(incoming.name);
  if (it == map->end()) {
    log::debug(kContextTarget, "Added new printer: {} (ID: {})", incoming.name, incoming.id);
    // The key is copied first, because `incoming`, name included, is moved into the map.
    std::string key = incoming.name;
    map->emplace(std::move(key), std::move(incoming));
    return;
  }
  Printer& entry = it->second;
  if (incoming.state != entry.state)
    log::debug(kContextTarget, "[DEBUG] Printer `{}': {} -> {}", entry.name, entry.state, incoming.state);
  entry.state = incoming.state;
  entry.description = incoming.description;
  entry.location = incoming.location;
  entry.model = incoming.model;
  // A record with id 0 refreshes only the four fields above and never touches shared. An entry's
  // own nonzero id is never replaced.
  if (incoming.id != 0) {
    if (incoming.shared != entry.shared)
      log::debug(kContextTarget, "[DEBUG] Printer `{}': shared {} -> {}", entry.name, entry.shared,
                 incoming.shared);
    entry.shared = incoming.shared;
    if (entry.id == 0) entry.id = incoming.id;
  }
  // Path, media, default flag and other fields not assigned here keep the entry's values.
  if (entry.uuid.empty() && !incoming.uuid.empty()) entry.uuid = incoming.uuid;
  log::debug(kContextTarget, "Updated existing printer: {} (ID: {})", incoming.name, entry.id);
}

}  // namespace zembrit
