#pragma once
// The background refresh of the printer registry: one update at once, then (unless `oneshot`)
// another 30 s after the end of each update, for the life of the process. Failures are logged
// and the poll goes on.
//
//   async::spawn(io, printer::poll_windows_printers(registry, false), boost::asio::detached);

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "platform/spooler.h"
#include "types/printer.h"

namespace zembrit {
class PrinterRegistry;
}

namespace zembrit::printer {

inline constexpr std::chrono::seconds kPollInterval{30};

struct PollOptions {
  // The process's spooler when null.
  platform::Spooler* spooler = nullptr;
  // The clock the pause between updates is measured on; the system clock when null. A
  // ManualClock's advance ends the pause.
  std::shared_ptr<Clock> clock;
  // Receives, after each update, the printers it found that the registry did not hold before.
  std::function<boost::asio::awaitable<void>(std::vector<Printer>)> on_new_printers;
};

// Returns after the first update when `oneshot` is true, otherwise never.
boost::asio::awaitable<void> poll_windows_printers(std::shared_ptr<PrinterRegistry> registry, bool oneshot,
                                                   PollOptions options = {});

}  // namespace zembrit::printer
