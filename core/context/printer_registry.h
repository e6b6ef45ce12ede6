#pragma once
// The in-memory printer registry: printer name -> printer, behind a blocking reader-writer lock.
// The printer enumeration, the engine's start-up and the sharing switch write it; the HTTP API,
// the cloud client and the window read it.
//
//   registry.upsert(printer);                       // merge one record in
//   for (const Printer& p : registry.snapshot())    // copies, idle first
//   { auto map = registry.write(); ... }            // several changes under one lock

#include <map>
#include <string>
#include <vector>

#include "context/blocking_rw_lock.h"
#include "types/printer.h"

namespace zembrit {

class PrinterRegistry : public BlockingRwLock<std::map<std::string, Printer>> {
 public:
  // Copies of every printer: state exactly "idle" first, then by name (byte order).
  std::vector<Printer> snapshot() const;
  // Inserts a new name, or merges into the entry of that name: state, description, location and
  // model always; shared flag (and an id the entry lacks) only from a record with an id; uuid
  // only into an entry without one. (Inserting under a present name through write() replaces
  // that entry whole.)
  void upsert(Printer printer);
};

}  // namespace zembrit
