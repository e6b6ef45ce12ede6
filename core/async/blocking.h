#pragma once
// Running blocking work (SQLite, CUPS, libvips, file I/O) off the I/O threads: the call runs on
// a small pool of threads kept for that, and the task resumes on its own executor afterwards.
//
//   Result<> written = co_await async::run_blocking([&] { return write_file(path, bytes); });
//   co_await async::run_blocking([&] { spooler.write_printer(h, data); });   // void works too
//
// The call may refer to the caller's locals: the caller waits until it has finished. An
// exception thrown by the call is rethrown in the task. The call itself is not cancelled: a
// cancelled `run_blocking(...) || other` still waits for the call to finish.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/waiter.h"

namespace zembrit::async {

namespace detail {

using BlockingSig = void(std::exception_ptr);

// Posts `work` to the pool, then completes `w` on its own executor with what `work` threw.
void start_blocking(WaiterPtr<BlockingSig> w, std::function<void()> work);

}  // namespace detail

// The pool: created on first use, never destroyed (work may still be running at exit).
boost::asio::thread_pool& blocking_pool();
// Number of threads of the pool.
unsigned blocking_pool_size();

// Waits until no blocking call started by a task of `context` is left on the pool (running, or
// posting its completion); true when none is by `deadline`. A loop that is stopped rather than run
// out of work waits for this before it is destroyed: until then such a call still refers to the
// loop and to its task's locals.
bool wait_blocking_calls(const boost::asio::execution_context& context,
                         std::chrono::steady_clock::time_point deadline);

template <class F>
  requires std::invocable<F&>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::function<void()> work = [&fn, &result] {
    if constexpr (std::is_void_v<R>) {
      fn();
      result = true;
    } else {
      result.emplace(fn());
    }
  };
  // g++ 12 destroys temporaries inside a co_await expression twice: keep them out of it.
  auto init = [](auto handler, std::function<void()>* work) {
    detail::start_blocking(detail::make_waiter<detail::BlockingSig>(std::move(handler)), std::move(*work));
  };
  auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, detail::BlockingSig>(
      init, boost::asio::use_awaitable, &work);
  co_await std::move(op);  // rethrows what the call threw
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace zembrit::async
