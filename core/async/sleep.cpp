/*
 * Sleeps on a Clock in one of two ways: an asio steady_timer when the clock follows real time,
 * otherwise a timer registered on the clock itself. For the hand-moved clock, a ManualSleep is
 * shared by the clock's timer callback and the cancellation handler. Whichever takes the waiter
 * first completes it; the other finds it null and does nothing.
 */
#include "async/sleep.h"

#include <memory>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/waiter.h"

namespace zembrit::async {

namespace {

using detail::error_code;
using SleepSig = void(error_code);

// One wait on a hand-moved clock: completed once, by the clock's timer or by cancellation.
struct ManualSleep {
  std::mutex mutex;
  detail::WaiterPtr<SleepSig> waiter;  // null once completed
  // 0 until add_timer returns; the cancel handler removes the timer only once this is set.
  Clock::TimerId timer = 0;

  detail::WaiterPtr<SleepSig> take() {
    detail::CoreLock lock(mutex);
    return std::move(waiter);
  }
};

void start_manual_sleep(detail::WaiterPtr<SleepSig> w, const Clock& clock,
                        std::chrono::steady_clock::time_point deadline) {
  auto state = std::make_shared<ManualSleep>();
  state->waiter = w;
  // The clock is captured by reference, which holds only while the clock outlives the wait.
  detail::on_cancellation(w, [state, &clock](const detail::WaiterPtr<SleepSig>&) {
    Clock::TimerId timer;
    detail::WaiterPtr<SleepSig> taken;
    {
      detail::CoreLock lock(state->mutex);
      taken = std::move(state->waiter);
      timer = state->timer;
    }
    // The timer already fired and took the waiter.
    if (!taken) return;
    if (timer) clock.remove_timer(timer);
    detail::complete(taken, error_code(boost::asio::error::operation_aborted));
  });
  const auto timer = clock.add_timer(deadline, [state] {
    if (auto taken = state->take()) detail::complete(taken, error_code());
  });
  // Under the same mutex as the cancel handler: either the handler sees this id and removes the
  // timer, or this code sees the waiter gone and removes it.
  detail::CoreLock lock(state->mutex);
  state->timer = timer;
  // Cancelled before the timer was added: it has nothing left to wake.
  if (!state->waiter) clock.remove_timer(timer);
}

}  // namespace

boost::asio::awaitable<void> sleep_until(const Clock& clock, std::chrono::steady_clock::time_point deadline) {
  // A deadline at or before now returns without suspending.
  if (clock.steady_now() >= deadline) co_return;
  if (clock.follows_real_time()) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // The remaining time is taken from the clock's own now; the asio timer then counts it on real
    // steady time.
    timer.expires_after(deadline - clock.steady_now());
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return;
  }
  const Clock* c = &clock;
  auto init = [](auto handler, const Clock* c, std::chrono::steady_clock::time_point deadline) {
    start_manual_sleep(detail::make_waiter<SleepSig>(std::move(handler)), *c, deadline);
  };
  // g++ 12 destroys temporaries inside a co_await expression twice: keep them out of it.
  auto op = boost::asio::async_initiate<detail::TupleAwaitable, SleepSig>(init, detail::tuple_awaitable(), c,
                                                                          deadline);
  auto result = co_await std::move(op);
  if (std::get<0>(result)) throw boost::system::system_error(std::get<0>(result));
}

boost::asio::awaitable<void> sleep_for(const Clock& clock, std::chrono::nanoseconds duration) {
  // The deadline is fixed before suspending: e.g. 5s asked at steady time t ends at t + 5s, cast
  // to the steady_clock tick.
  const auto deadline =
      clock.steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  co_await sleep_until(clock, deadline);
}

}  // namespace zembrit::async
