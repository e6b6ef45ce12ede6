/*
 * Keeps the printer registry in step with the spooler: one refill at once, then, unless oneshot,
 * one refill each pause of kPollInterval on the chosen clock. Each round snapshots the names,
 * refills, and hands the printers whose names are new to on_new_printers. The callback is awaited
 * before the next pause begins, and a failed refill is logged and leaves that round with nothing
 * new.
 */
#include "printer/poll.h"

#include <set>
#include <string>

#include "async/sleep.h"
#include "context/printer_registry.h"
#include "log/log.h"
#include "printer/log_target.h"
#include "printer/windows_printers.h"

namespace zembrit::printer {
namespace {

std::set<std::string> names_of(const std::vector<Printer>& printers) {
  std::set<std::string> names;
  for (const Printer& p : printers) names.insert(p.name);
  return names;
}

// The printers of `now` whose names `before` does not hold.
std::vector<Printer> new_printers(const std::set<std::string>& before, std::vector<Printer> now) {
  // A printer whose name was already present is dropped even if its other fields changed, so only
  // new names reach the callback.
  std::erase_if(now, [&](const Printer& p) { return before.contains(p.name); });
  return now;
}

}  // namespace

boost::asio::awaitable<void> poll_windows_printers(std::shared_ptr<PrinterRegistry> registry, bool oneshot,
                                                   PollOptions options) {
  // A null spooler or clock falls back to the process's spooler and the system clock.
  platform::Spooler& spooler = options.spooler ? *options.spooler : platform::default_spooler();
  const std::shared_ptr<Clock> clock = options.clock ? options.clock : Clock::system();

  log::debug(kTarget, "Starting to poll Windows printers, oneshot = {}", oneshot);
  std::vector<Printer> found;
  {
    log::Span span{"poll_printers_initial"};
    // The names are taken before the refill, so the difference covers this update alone.
    const auto before = names_of(registry->snapshot());
    if (auto done = refill_windows_printers(*registry, spooler)) {
      log::debug(kTarget, "Successfully polled Windows printers initially");
      found = new_printers(before, registry->snapshot());
    } else {
      log::error(kTarget, "Failed to get Windows printers initially: {}", done.error().message);
    }
  }
  if (!found.empty() && options.on_new_printers) co_await options.on_new_printers(std::move(found));
  if (oneshot) co_return;

  for (;;) {
    // On a ManualClock this pause ends only when the clock is advanced.
    co_await async::sleep_for(*clock, kPollInterval);
    // `found` was moved into the callback in the previous round, which leaves it in an unspecified
    // state; clearing it resets it before it is reused.
    found.clear();
    {
      log::Span span{"poll_printers_loop"};
      const auto before = names_of(registry->snapshot());
      if (auto done = refill_windows_printers(*registry, spooler)) {
        const auto snapshot = registry->snapshot();
        log::debug(kTarget, "Successfully polled Windows printers");
        log::trace(kTarget, "Found {} printers", snapshot.size());
        found = new_printers(before, snapshot);
      } else {
        log::error(kTarget, "Failed to get Windows printers: {}", done.error().message);
      }
    }
    if (!found.empty() && options.on_new_printers) co_await options.on_new_printers(std::move(found));
  }
}

}  // namespace zembrit::printer
