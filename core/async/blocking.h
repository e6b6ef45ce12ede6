#pragma once
// Running blocking work (file writes, slow system calls) on the process's pool of threads for
// blocking work, so that the awaiting task's io threads stay free.
//
//   Result<> written = co_await async::run_blocking([&] { return write_file(path, bytes); });
//
// The work may refer to the caller's locals: the caller waits until it has finished.

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/channel.h"

namespace zembrit::async {

// Created on first use with a few threads; lives until the process ends.
boost::asio::thread_pool& blocking_pool();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  using T = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<T>, "run_blocking needs work that returns a value");
  auto [tx, rx] = channel<T>(1);
  std::exception_ptr thrown;
  boost::asio::post(blocking_pool(), [tx = std::move(tx), &work, &thrown]() {
    try {
      (void)tx.try_send(work());
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  // Nothing arrives only when the work threw: the sender is gone then.
  auto result = co_await rx.receive();
  if (!result) std::rethrow_exception(thrown);
  co_return std::move(*result);
}

}  // namespace zembrit::async
