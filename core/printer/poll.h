#pragma once
// The background refresh of the printer registry: one update at once, then (unless `oneshot`)
// another 30 s after the end of each update, for the life of the process. Failures are logged
// and the poll goes on.
//
//   boost::asio::co_spawn(io, printer::poll_windows_printers(ctx, false), boost::asio::detached);

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "context/context.h"
#include "platform/spooler.h"

namespace zembrit::printer {

inline constexpr std::chrono::seconds kPollInterval{30};

struct PollOptions {
  // The process's spooler when null.
  platform::Spooler* spooler = nullptr;
  // The clock the pause between updates is measured on; the system clock when null.
  std::shared_ptr<Clock> clock;
  // How often, in real time, the pause looks at the clock (a hand-moved clock is noticed then).
  std::chrono::milliseconds clock_check{100};
};

// Returns after the first update when `oneshot` is true, otherwise never.
boost::asio::awaitable<void> poll_windows_printers(std::shared_ptr<AppContext> ctx, bool oneshot,
                                                   PollOptions options = {});

// Waits until `clock` has advanced by `duration` (monotonic time). The clock is looked at
// again at least every `check_every` of real time, so a hand-moved clock is noticed.
boost::asio::awaitable<void> sleep_on(const Clock& clock, std::chrono::nanoseconds duration,
                                      std::chrono::milliseconds check_every = std::chrono::milliseconds(100));

}  // namespace zembrit::printer
