/*
 * Implements NotifyFlag over a shared Core: an atomic value that get reads without the mutex, and
 * a mutex-guarded list of waiters, each tagged with the value it waits to leave. start_wait reads
 * the value and queues under the mutex, and set changes it under the same mutex, so a change
 * cannot fall between a waiter's check and its queueing. set completes the matching waiters with
 * the new value; cancellation removes a waiter and completes it with operation_aborted.
 */
#include "async/notify_flag.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/system/system_error.hpp>

#include "async/waiter.h"

namespace zembrit::async {

using detail::error_code;
using FlagWaitSig = void(error_code, bool);

struct NotifyFlag::Core : std::enable_shared_from_this<Core> {
  struct Waiting {
    detail::WaiterPtr<FlagWaitSig> waiter;
    // The value this waiter is waiting to see change.
    bool from;
  };
  std::atomic<bool> value;
  std::mutex mutex;
  std::vector<Waiting> waiters;

  explicit Core(bool initial) : value(initial) {}

  void start_wait(detail::WaiterPtr<FlagWaitSig> w, bool from) {
    detail::CoreLock lock(mutex);
    bool now = value.load();
    // Already different: completes at once with the current value, e.g. a wait from false while
    // the flag is true yields true.
    if (now != from) return detail::complete(w, error_code(), now);
    waiters.push_back(Waiting{w, from});
    std::weak_ptr<Core> weak = weak_from_this();
    // Weak pointer: a pending cancellation neither keeps the core alive nor acts on one that is
    // gone; a waiter already removed by set is not found and is not completed twice.
    detail::on_cancellation(w, [weak](const detail::WaiterPtr<FlagWaitSig>& cancelled) {
      auto core = weak.lock();
      if (!core) return;
      detail::CoreLock lock(core->mutex);
      for (auto it = core->waiters.begin(); it != core->waiters.end(); ++it) {
        if (it->waiter == cancelled) {
          core->waiters.erase(it);
          detail::complete(cancelled, error_code(boost::asio::error::operation_aborted), false);
          return;
        }
      }
    });
  }
};

NotifyFlag::NotifyFlag(bool initial) : core_(std::make_shared<Core>(initial)) {}

bool NotifyFlag::get() const { return core_->value.load(); }

std::size_t NotifyFlag::waiting() const {
  detail::CoreLock lock(core_->mutex);
  return core_->waiters.size();
}

bool NotifyFlag::set(bool value) const {
  detail::CoreLock lock(core_->mutex);
  // Exchanged under the mutex so a concurrent start_wait sees either the old value and queues
  // before this runs, or the new one and completes at once; an unchanged value returns early,
  // waking nobody.
  bool old = core_->value.exchange(value);
  if (old == value) return old;
  auto& list = core_->waiters;
  for (auto it = list.begin(); it != list.end();) {
    if (it->from != value) {
      detail::complete(it->waiter, error_code(), value);
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  return old;
}

boost::asio::awaitable<bool> NotifyFlag::wait_until_changed(bool from) const {
  auto core = core_;
  // g++ 12 destroys temporaries inside a co_await expression twice: keep them out of it.
  auto init = [](auto handler, std::shared_ptr<Core> core, bool from) {
    core->start_wait(detail::make_waiter<FlagWaitSig>(std::move(handler)), from);
  };
  auto op = boost::asio::async_initiate<detail::TupleAwaitable, FlagWaitSig>(init, detail::tuple_awaitable(),
                                                                         std::move(core), from);
  auto result = co_await std::move(op);
  if (std::get<0>(result)) throw boost::system::system_error(std::get<0>(result));
  co_return std::get<1>(result);
}

boost::asio::awaitable<void> NotifyFlag::wait_while_set() const {
  // Off already: returns without queuing; otherwise waits for the flag to leave true.
  if (!get()) co_return;
  co_await wait_until_changed(true);
}

}  // namespace zembrit::async
