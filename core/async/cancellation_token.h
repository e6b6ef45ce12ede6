#pragma once
// A cancellation token: cancel() once, and every task waiting on it (now or later) goes on.
// Copies share one token; child tokens are cancelled with their parent, not the reverse.
//
//   async::CancellationToken quit;                 // not cancelled
//   co_await quit.cancelled();                     // in a task: waits for Quit
//   auto [order, a, b] = co_await make_parallel_group(...)  or  co_await (work() || quit.cancelled());
//   quit.cancel();                                 // from any thread; wakes every waiter
//   if (quit.is_cancelled()) ...
//
// `cancelled()` honours asio per-operation cancellation (then it throws operation_aborted).

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace zembrit::async {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once when it already is).
  boost::asio::awaitable<void> cancelled() const;
  // Tasks suspended on the token: lets a caller see that a task has started waiting.
  std::size_t waiting() const;
  // A token that is cancelled when this one is (or by itself).
  CancellationToken child() const;

  bool operator==(const CancellationToken& other) const { return core_ == other.core_; }

  struct Core;

 private:
  explicit CancellationToken(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace zembrit::async
