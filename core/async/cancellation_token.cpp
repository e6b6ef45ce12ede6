/*
 * Implements a shared cancellation flag that many tasks can await. Every copy points to one Core,
 * which holds an atomic flag plus waiters and weak child links under a mutex. cancel() sets the
 * flag once, takes the waiters and children under the lock, then completes them and cancels
 * children outside it. cancelled() registers a waiter unless already cancelled and throws
 * operation_aborted if asio cancels that wait. child() links a new token to this one, or cancels
 * it at once if this one is already cancelled.
 */
#include "async/cancellation_token.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/system/system_error.hpp>

#include "async/waiter.h"

namespace zembrit::async {

using detail::error_code;
using WaitSig = void(error_code);

struct CancellationToken::Core : std::enable_shared_from_this<Core> {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::vector<detail::WaiterPtr<WaitSig>> waiters;
  // Weak links, so a parent does not keep its children alive.
  std::vector<std::weak_ptr<Core>> children;

  void cancel() {
    std::vector<detail::WaiterPtr<WaitSig>> woken;
    std::vector<std::weak_ptr<Core>> kids;
    {
      detail::CoreLock lock(mutex);
      // exchange makes cancel run once; later calls return here.
      if (cancelled.exchange(true)) return;
      woken.swap(waiters);
      kids.swap(children);
    }
    // Completions and child cancels run after the lock is released, so this mutex is not held
    // while they run.
    for (auto& w : woken) detail::complete(w, error_code());
    for (auto& k : kids)
      if (auto child = k.lock()) child->cancel();
  }

  void start_wait(detail::WaiterPtr<WaitSig> w) {
    detail::CoreLock lock(mutex);
    // The flag is checked under the lock that cancel() swaps waiters under, so a waiter cannot be
    // added after the swap and never be woken.
    if (cancelled.load()) return detail::complete(w, error_code());
    waiters.push_back(w);
    std::weak_ptr<Core> weak = weak_from_this();
    detail::on_cancellation(w, [weak](const detail::WaiterPtr<WaitSig>& aborted) {
      auto core = weak.lock();
      if (!core) return;
      detail::CoreLock lock(core->mutex);
      // remove_waiter fails when cancel() already took the waiter, so each waiter is completed
      // once.
      if (detail::remove_waiter(core->waiters, aborted))
        detail::complete(aborted, error_code(boost::asio::error::operation_aborted));
    });
  }
};

CancellationToken::CancellationToken() : core_(std::make_shared<Core>()) {}

void CancellationToken::cancel() const { core_->cancel(); }

std::size_t CancellationToken::waiting() const {
  detail::CoreLock lock(core_->mutex);
  return core_->waiters.size();
}

bool CancellationToken::is_cancelled() const { return core_->cancelled.load(); }

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  auto core = core_;
  if (core->cancelled.load()) co_return;
  // g++ 12 destroys temporaries inside a co_await expression twice: keep them out of it.
  auto init = [](auto handler, std::shared_ptr<Core> core) {
    core->start_wait(detail::make_waiter<WaitSig>(std::move(handler)));
  };
  auto op = boost::asio::async_initiate<detail::TupleAwaitable, WaitSig>(init, detail::tuple_awaitable(),
                                                                         std::move(core));
  auto result = co_await std::move(op);
  // Only the abort path passes an error code, and it is rethrown.
  if (std::get<0>(result)) throw boost::system::system_error(std::get<0>(result));
}

CancellationToken CancellationToken::child() const {
  auto kid = std::make_shared<Core>();
  {
    detail::CoreLock lock(core_->mutex);
    // Checking and linking under the parent's lock means a concurrent cancel either finds this
    // child or the child is cancelled below.
    if (!core_->cancelled.load()) {
      // Forget children that are gone, so a long-lived parent does not grow without bound.
      std::erase_if(core_->children, [](const std::weak_ptr<Core>& c) { return c.expired(); });
      core_->children.push_back(kid);
      return CancellationToken(kid);
    }
  }
  kid->cancel();
  return CancellationToken(kid);
}

}  // namespace zembrit::async
