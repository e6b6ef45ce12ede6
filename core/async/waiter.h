#pragma once
// Internal: one suspended operation of the async building blocks.
//
// A waiter holds the operation's completion handler and its executor (tracking work, so the
// io_context does not run out of work while a task waits). It is completed by whichever thread
// frees it: the handler then runs on its own executor, never inline in the waker. Per-operation
// cancellation (asio cancellation slots, e.g. from `a || b` or a timeout) removes a waiter that
// has not been completed yet and completes it with operation_aborted.
//
// Invariant: a waiting task runs on a strand (start tasks with async::spawn, async/spawn.h).
// The completion clears the operation's cancellation slot on the handler's executor, and `a || b`
// emits the cancellation from the executor of the branch that finished first. Asio's slots are not
// thread-safe: only when both run on the task's strand can the slot never be cleared while another
// thread runs the handler installed there. On a multi-threaded io_context without a strand that
// race is real (ThreadSanitizer shows it in the async tests).

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zembrit::async::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// The completion token of the awaitable wrappers: results as a tuple, errors not thrown.
using TupleAwaitable = asio::as_tuple_t<asio::use_awaitable_t<>>;
inline TupleAwaitable& tuple_awaitable() {
  static TupleAwaitable token{asio::use_awaitable};
  return token;
}

template <class Signature>
struct Waiter;

template <class... Args>
struct Waiter<void(Args...)> {
  // Constructed in place: move-assigning an any_completion_handler recurses forever in
  // Boost 1.81, so the handler is never assigned.
  template <class Handler>
  explicit Waiter(Handler&& h)
      : executor(asio::prefer(asio::any_io_executor(asio::get_associated_executor(h, asio::system_executor())),
                              asio::execution::outstanding_work.tracked)),
        slot(asio::get_associated_cancellation_slot(h)),
        handler(std::forward<Handler>(h)) {}

  asio::any_io_executor executor;
  asio::cancellation_slot slot;
  asio::any_completion_handler<void(Args...)> handler;
};

template <class Signature>
using WaiterPtr = std::shared_ptr<Waiter<Signature>>;

// Wraps a handler. Call from the initiating function.
template <class Signature, class Handler>
WaiterPtr<Signature> make_waiter(Handler&& handler) {
  return std::make_shared<Waiter<Signature>>(std::forward<Handler>(handler));
}

// The lock of an async building block. Waiters completed while it is held stay alive until it is
// released: posting to a strand that is shut down (an io_context being destroyed) destroys the
// handler at once, and with it the waiting coroutine, whose destructors may take this same lock
// (a Receiver leaving its channel).
class [[nodiscard]] CoreLock {
 public:
  explicit CoreLock(std::mutex& mutex) : outer_(current_), lock_(mutex) { current_ = this; }
  ~CoreLock() {
    lock_.unlock();
    current_ = outer_;
    if (outer_) {  // still inside another block's lock: keep them until that one is released
      for (auto& p : held_) outer_->held_.push_back(std::move(p));
      return;
    }
    auto held = std::move(held_);  // destroyed here, with no lock of ours held
  }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;

  // Keeps `p` until the innermost lock of this thread is released.
  static void hold(std::shared_ptr<void> p) {
    if (current_) current_->held_.push_back(std::move(p));
  }

 private:
  static inline thread_local CoreLock* current_ = nullptr;
  CoreLock* outer_;
  std::unique_lock<std::mutex> lock_;
  std::vector<std::shared_ptr<void>> held_;
};

// Posts the completion to the handler's executor. The waiter must already be out of every list.
template <class... Args, class... Values>
void complete(const WaiterPtr<void(Args...)>& w, Values&&... values) {
  CoreLock::hold(w);
  // The tracked executor travels with the completion: the waking thread (a pool thread, say)
  // then releases no work of the io_context after the post, when that context may be gone.
  auto work = std::move(w->executor);
  auto ex = asio::prefer(work, asio::execution::outstanding_work.untracked);
  asio::post(ex, [w, work = std::move(work), ... vs = std::forward<Values>(values)]() mutable {
    if (w->slot.is_connected()) w->slot.clear();
    auto h = std::move(w->handler);
    std::move(h)(std::move(vs)...);
  });
}

// Arranges for `on_cancel(waiter)` to run (from the thread that emits the cancellation) when the
// operation is cancelled. `on_cancel` must take the owner's lock and check whether the waiter is
// still pending before completing it.
template <class Signature, class OnCancel>
void on_cancellation(const WaiterPtr<Signature>& w, OnCancel on_cancel) {
  if (!w->slot.is_connected()) return;
  std::weak_ptr<Waiter<Signature>> weak = w;
  w->slot.assign([weak, on_cancel = std::move(on_cancel)](asio::cancellation_type type) mutable {
    if (type == asio::cancellation_type::none) return;
    if (auto strong = weak.lock()) on_cancel(strong);
  });
}

// Removes `w` from a container of waiters; true when it was there.
template <class Container, class Ptr>
bool remove_waiter(Container& list, const Ptr& w) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == w) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace zembrit::async::detail
