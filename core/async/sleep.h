#pragma once
// Waiting on a Clock. On the system clock this is a real timer; on a ManualClock the wait ends
// when advance() or set() moves the clock past the deadline, so tests move time by hand instead
// of sleeping. The clock must outlive the wait.
//
//   co_await async::sleep_for(*ctx->clock(), std::chrono::seconds(30));
//   auto r = co_await (async::sleep_for(clock, 5s) || quit.cancelled());   // cancellable
//
// Per-operation cancellation ends the wait with operation_aborted (thrown).

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"

namespace zembrit::async {

// Until the clock's monotonic time reaches `deadline`.
boost::asio::awaitable<void> sleep_until(const Clock& clock, std::chrono::steady_clock::time_point deadline);
// For `duration` of the clock's monotonic time.
boost::asio::awaitable<void> sleep_for(const Clock& clock, std::chrono::nanoseconds duration);

}  // namespace zembrit::async
