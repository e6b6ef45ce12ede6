#pragma once
// The sharing switches of printers and presets: the shared flag is written to the catalogue
// first, then the local network service's printer manager switches the advertisement.
//
//   auto done = co_await sharing.set_printer_sharing(printer_id, name, true);   // "AirPrint"
//   auto done = co_await sharing.set_preset_sharing(preset_id, false);
//
// What it uses: the catalogue, the printer registry, the map of shared services (to check that
// a printer is served) and a source of printer managers.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/fwd.h"
#include "base/error.h"
#include "context/printer_manager.h"
#include "database/handle.h"
#include "types/fwd.h"

namespace zembrit {

class PrinterRegistry;

class PrinterSharing {
 public:
  // A new manager per switch; null when the program provides none.
  using ManagerSource = std::function<std::unique_ptr<PrinterManager>()>;
  using Services = async::Mutex<std::map<std::string, AirPrinterService>>;

  // `printers` must outlive this object (both live in the engine context).
  PrinterSharing(database::Database db, PrinterRegistry& printers, std::shared_ptr<Services> services,
                 ManagerSource managers);

  PrinterSharing(const PrinterSharing&) = delete;
  PrinterSharing& operator=(const PrinterSharing&) = delete;

  // Logs "No PrinterManager available" when there is none.
  boost::asio::awaitable<void> set_printer_sharing(std::string printer_name, bool enabled);
  // The window's "AirPrint" switch of one printer of the registry (found by id, and by name among
  // never-saved records, which all have id 0): writes the printer's shared flag to the database
  // (inserting a never-saved record, which then keeps its new id in the registry), then switches
  // its advertisement. Switches of one printer run one at a time.
  boost::asio::awaitable<Result<>> set_printer_sharing(std::int64_t printer_id, std::string printer_name,
                                                       bool enabled);
  // Saves the preset's new shared flag, then shares it through the printer manager.
  boost::asio::awaitable<Result<>> set_preset_sharing(std::int64_t preset_id, bool shared);

 private:
  database::Database db_;
  PrinterRegistry& printers_;
  std::shared_ptr<Services> services_;
  ManagerSource managers_;

  // One lock per printer name for set_printer_sharing.
  std::mutex locks_mutex_;
  std::map<std::string, std::shared_ptr<async::Mutex<>>> locks_;
};

}  // namespace zembrit
