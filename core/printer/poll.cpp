#include "printer/poll.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "printer/windows_printers.h"

namespace zembrit::printer {
namespace {

constexpr std::string_view kTarget = "zembrit::printer";

}  // namespace

boost::asio::awaitable<void> sleep_on(const Clock& clock, std::chrono::nanoseconds duration,
                                      std::chrono::milliseconds check_every) {
  const auto deadline = clock.steady_now() + duration;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (auto left = deadline - clock.steady_now(); left > std::chrono::nanoseconds::zero();
       left = deadline - clock.steady_now()) {
    timer.expires_after(std::min<std::chrono::nanoseconds>(left, check_every));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<void> poll_windows_printers(std::shared_ptr<AppContext> ctx, bool oneshot,
                                                   PollOptions options) {
  platform::Spooler& spooler = options.spooler ? *options.spooler : platform::default_spooler();
  const std::shared_ptr<Clock> clock = options.clock ? options.clock : Clock::system();

  log::debug(kTarget, "Starting to poll Windows printers, oneshot = {}", oneshot);
  {
    log::Span span{"poll_printers_initial"};
    if (auto done = refill_windows_printers(*ctx, spooler)) {
      log::debug(kTarget, "Successfully polled Windows printers initially");
    } else {
      log::error(kTarget, "Failed to get Windows printers initially: {}", done.error().message);
    }
  }
  if (oneshot) co_return;

  for (;;) {
    co_await sleep_on(*clock, kPollInterval, options.clock_check);
    log::Span span{"poll_printers_loop"};
    if (auto done = refill_windows_printers(*ctx, spooler)) {
      const auto snapshot = ctx->printers_snapshot();
      log::debug(kTarget, "Successfully polled Windows printers");
      log::trace(kTarget, "Found {} printers", snapshot.size());
    } else {
      log::error(kTarget, "Failed to get Windows printers: {}", done.error().message);
    }
  }
}

}  // namespace zembrit::printer
