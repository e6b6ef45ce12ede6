#include "printer/poll.h"

#include "async/sleep.h"
#include "context/printer_registry.h"
#include "log/log.h"
#include "printer/log_target.h"
#include "printer/windows_printers.h"

namespace zembrit::printer {

boost::asio::awaitable<void> poll_windows_printers(std::shared_ptr<PrinterRegistry> registry, bool oneshot,
                                                   PollOptions options) {
  platform::Spooler& spooler = options.spooler ? *options.spooler : platform::default_spooler();
  const std::shared_ptr<Clock> clock = options.clock ? options.clock : Clock::system();

  log::debug(kTarget, "Starting to poll Windows printers, oneshot = {}", oneshot);
  {
    log::Span span{"poll_printers_initial"};
    if (auto done = refill_windows_printers(*registry, spooler)) {
      log::debug(kTarget, "Successfully polled Windows printers initially");
    } else {
      log::error(kTarget, "Failed to get Windows printers initially: {}", done.error().message);
    }
  }
  if (oneshot) co_return;

  for (;;) {
    co_await async::sleep_for(*clock, kPollInterval);
    log::Span span{"poll_printers_loop"};
    if (auto done = refill_windows_printers(*registry, spooler)) {
      const auto snapshot = registry->snapshot();
      log::debug(kTarget, "Successfully polled Windows printers");
      log::trace(kTarget, "Found {} printers", snapshot.size());
    } else {
      log::error(kTarget, "Failed to get Windows printers: {}", done.error().message);
    }
  }
}

}  // namespace zembrit::printer
