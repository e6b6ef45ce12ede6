/*
 * Implements the reader-writer core: readers_ and writer_ record the holders, and queue_ keeps
 * waiting requests in arrival order, each marked exclusive or not, all under mutex_. A new request
 * is granted at once only when nothing is queued and the lock is free for it, which keeps arrival
 * order. unlock and cancellation both call grant_locked, which grants from the front of the queue
 * until the front request cannot go in.
 */
#include "async/rw_lock.h"

#include <future>

#include <boost/asio/async_result.hpp>
#include <boost/system/system_error.hpp>

namespace zembrit::async::detail {

void RwLockCore::start(WaiterPtr<LockSig> w, bool exclusive) {
  detail::CoreLock lock(mutex_);
  // Checking queue_.empty() keeps a new reader from overtaking a queued writer even while only
  // readers hold the lock.
  if (queue_.empty() && free_for(exclusive)) {
    if (exclusive)
      writer_ = true;
    else
      ++readers_;
    return complete(w, error_code());
  }
  queue_.push_back(Request{w, exclusive});
  std::weak_ptr<RwLockCore> weak = weak_from_this();
  on_cancellation(w, [weak](const WaiterPtr<LockSig>& cancelled) {
    auto core = weak.lock();
    if (!core) return;
    detail::CoreLock lock(core->mutex_);
    for (auto it = core->queue_.begin(); it != core->queue_.end(); ++it) {
      if (it->waiter == cancelled) {
        core->queue_.erase(it);
        complete(cancelled, error_code(boost::asio::error::operation_aborted));
        // Without this, a reader queued behind the cancelled writer would wait for the next unlock
        // although the lock is free for it.
        core->grant_locked();  // a writer that gave up may have held back readers
        return;
      }
    }
  });
}

bool RwLockCore::try_lock(bool exclusive) {
  detail::CoreLock lock(mutex_);
  if (!queue_.empty() || !free_for(exclusive)) return false;
  if (exclusive)
    writer_ = true;
  else
    ++readers_;
  return true;
}

void RwLockCore::unlock(bool exclusive) {
  detail::CoreLock lock(mutex_);
  if (exclusive)
    writer_ = false;
  else
    --readers_;
  grant_locked();
}

std::size_t RwLockCore::waiting() const {
  detail::CoreLock lock(mutex_);
  return queue_.size();
}

void RwLockCore::grant_locked() {
  // Stops at the first request that cannot enter, so later ones keep waiting: e.g. with queue
  // reader, reader, writer, reader and no holder, the two readers are granted and the loop stops
  // at the writer, leaving the last reader behind it.
  while (!queue_.empty() && free_for(queue_.front().exclusive)) {
    auto next = std::move(queue_.front());
    queue_.pop_front();
    if (next.exclusive)
      writer_ = true;
    else
      ++readers_;
    complete(next.waiter, error_code());
  }
}

void RwLockCore::blocking_lock(bool exclusive) {
  std::promise<void> acquired;
  auto done = acquired.get_future();
  start(make_waiter<LockSig>([&acquired](error_code) { acquired.set_value(); }), exclusive);
  done.wait();
}

boost::asio::awaitable<void> RwLockCore::lock_async(bool exclusive) {
  // g++ 12 destroys temporaries inside a co_await expression twice: keep them out of it.
  auto init = [](auto handler, std::shared_ptr<RwLockCore> core, bool exclusive) {
    core->start(make_waiter<LockSig>(std::move(handler)), exclusive);
  };
  auto op = boost::asio::async_initiate<TupleAwaitable, LockSig>(init, tuple_awaitable(),
                                                                 shared_from_this(), exclusive);
  auto result = co_await std::move(op);
  if (std::get<0>(result)) throw boost::system::system_error(std::get<0>(result));
}

}  // namespace zembrit::async::detail
