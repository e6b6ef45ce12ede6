/*
 * Implements the counting core behind Mutex and Slots: held_ counts holders up to capacity_, and
 * waiters_ queues the rest in arrival order, all under mutex_. start_lock grants at once while
 * below capacity, else queues the waiter and arms its cancellation. unlock passes the slot to the
 * oldest waiter without lowering held_, so waiters_ is non-empty only while held_ equals
 * capacity_, which is why try_lock need not look at the queue. blocking_lock and lock_async both
 * go through start_lock and differ only in how the caller waits.
 */
#include "async/mutex.h"

#include <future>

#include <boost/asio/async_result.hpp>
#include <boost/system/system_error.hpp>

namespace zembrit::async::detail {

void MutexCore::start_lock(WaiterPtr<LockSig> w) {
  detail::CoreLock lock(mutex_);
  if (held_ < capacity_) {
    ++held_;
    return complete(w, error_code());
  }
  waiters_.push_back(w);
  // The cancel handler holds only a weak pointer, so a pending cancellation does not keep the core
  // alive, and it does nothing once the core is gone.
  std::weak_ptr<MutexCore> weak = weak_from_this();
  on_cancellation(w, [weak](const WaiterPtr<LockSig>& cancelled) {
    auto core = weak.lock();
    if (!core) return;
    detail::CoreLock lock(core->mutex_);
    // Completes with operation_aborted only if the waiter is still queued; if unlock already took
    // it out, the lock was granted and the cancel is dropped.
    if (remove_waiter(core->waiters_, cancelled))
      complete(cancelled, error_code(boost::asio::error::operation_aborted));
  });
}

bool MutexCore::try_lock() {
  detail::CoreLock lock(mutex_);
  if (held_ >= capacity_) return false;
  ++held_;
  return true;
}

void MutexCore::unlock() {
  detail::CoreLock lock(mutex_);
  if (waiters_.empty()) {
    // held_ drops only when nobody waits; otherwise the count stays as it is because it moves to
    // the next holder.
    --held_;
    return;
  }
  // Hand the lock (or the slot) straight to the first waiter: nobody can take it in between.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  complete(next, error_code());
}

bool MutexCore::is_locked() const {
  detail::CoreLock lock(mutex_);
  return held_ >= capacity_;
}

std::size_t MutexCore::waiting() const {
  detail::CoreLock lock(mutex_);
  return waiters_.size();
}

void MutexCore::blocking_lock() {
  std::promise<void> acquired;
  auto done = acquired.get_future();
  start_lock(make_waiter<LockSig>([&acquired](error_code) { acquired.set_value(); }));
  done.wait();
}

boost::asio::awaitable<void> MutexCore::lock_async() {
  auto self = shared_from_this();
  // g++ 12 destroys temporaries inside a co_await expression twice: keep them out of it.
  auto init = [](auto handler, std::shared_ptr<MutexCore> core) {
    core->start_lock(make_waiter<LockSig>(std::move(handler)));
  };
  auto op = boost::asio::async_initiate<TupleAwaitable, LockSig>(init, tuple_awaitable(), std::move(self));
  auto result = co_await std::move(op);
  if (std::get<0>(result)) throw boost::system::system_error(std::get<0>(result));
}

}  // namespace zembrit::async::detail
