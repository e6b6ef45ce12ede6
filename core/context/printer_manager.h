#pragma once
// What the engine context needs of the local network service's printer manager: switching a
// shared printer's advertisement and sharing a preset as a printer. The service provides the
// real implementation through a factory the program's start-up hands to the context.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "types/print_preset.h"

namespace zembrit {

class AppContext;

class PrinterManager {
 public:
  virtual ~PrinterManager() = default;

  // Waits for the shared-printers lock; when a service of that name exists and its enabled flag
  // differs, stores the flag and wakes its waiters. An unknown name changes nothing.
  virtual boost::asio::awaitable<void> set_printer_enabled(std::string printer_name,
                                                           bool enabled) = 0;

  // Makes sure the preset has an advertised service and that its enabled flag follows the
  // preset's `shared` value.
  virtual boost::asio::awaitable<Result<>> share_preset(PrintPreset preset) = 0;
};

// Makes a manager for the context it is given; the manager keeps only the parts of it that it uses.
using PrinterManagerFactory =
    std::function<std::unique_ptr<PrinterManager>(std::shared_ptr<AppContext>)>;

}  // namespace zembrit
