#pragma once
// Runs an awaitable operation with a time limit: its result, or nullopt when the limit came
// first (the operation is then cancelled). Only for the few .cpp files that need it: the
// awaitable operators are heavy templates.

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zembrit::webapp {

template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit,
                                                boost::asio::awaitable<T> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto expired = timer.async_wait(boost::asio::use_awaitable);
  auto outcome = co_await (std::move(operation) || std::move(expired));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

}  // namespace zembrit::webapp
