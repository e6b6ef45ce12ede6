#pragma once
// Starting a task. Every task runs on a strand: the async building blocks complete a waiter on
// its executor and clear its cancellation slot there, which is only safe when nothing else runs
// that coroutine at the same time (see async/waiter.h). `spawn` and `spawn_on` are the only ways
// tasks are started, so this holds on an io_context run by any number of threads.
//
//   async::spawn(io, job_loop(ctx), boost::asio::detached);
//   auto done = async::spawn(ctx->executor(), task(), boost::asio::use_future);
//   co_await async::spawn(co_await this_coro::executor, child(), boost::asio::use_awaitable);
//
// A task spawned from a strand gets a new strand of the same underlying executor, so children
// run in parallel with their parent but each one is still serial in itself.
//
// `spawn_on` starts a task on the strand of the I/O objects it drives, which other code reaches
// through that strand too (a connection's socket, closed from elsewhere by a post to it; a
// WebSocket's reader and writer, which must not run at the same time):
//
//   async::spawn_on(socket.get_executor(), serve_connection(std::move(connection)), detached);
//
// The executor must be a strand, or that of an io_context run by one thread.

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zembrit::async {

namespace detail {

// The strand's inner executor when `ex` is already a strand, so strands do not nest.
inline boost::asio::any_io_executor strand_of(const boost::asio::any_io_executor& ex) {
  using AnyStrand = boost::asio::strand<boost::asio::any_io_executor>;
  using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  if (const auto* s = ex.target<AnyStrand>()) return boost::asio::make_strand(s->get_inner_executor());
  if (const auto* s = ex.target<IoStrand>()) return boost::asio::make_strand(s->get_inner_executor());
  return boost::asio::make_strand(ex);
}

}  // namespace detail

template <class T, class Token>
decltype(auto) spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task, Token&& token) {
  return boost::asio::co_spawn(detail::strand_of(ex), std::move(task), std::forward<Token>(token));
}

template <class T, class Token>
decltype(auto) spawn_on(const boost::asio::any_io_executor& strand, boost::asio::awaitable<T> task, Token&& token) {
  return boost::asio::co_spawn(strand, std::move(task), std::forward<Token>(token));
}

template <class Context, class T, class Token>
  requires std::is_convertible_v<Context&, boost::asio::execution_context&>
decltype(auto) spawn(Context& ctx, boost::asio::awaitable<T> task, Token&& token) {
  return spawn(boost::asio::any_io_executor(ctx.get_executor()), std::move(task), std::forward<Token>(token));
}

}  // namespace zembrit::async
