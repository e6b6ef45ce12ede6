#pragma once
// A bounded multi-producer, single-consumer channel for tasks on any threads and io_contexts.
//
//   auto [tx, rx] = async::channel<PrintJob>(32);
//   // producer (any thread, any io_context); waits while 32 jobs are unreceived:
//   if (auto sent = co_await tx.send(std::move(job)); !sent) log::error(kTarget, "{}", sent.error());
//   // consumer (e.g. the job thread's io_context):
//   while (auto job = co_await rx.receive()) handle(*job);   // nullopt: closed and drained
//   // without waiting:
//   if (auto job = rx.try_receive()) ...;  else if (job.error() == async::TryReceiveError::Empty) ...
//   // from a plain (non-io) thread: tx.blocking_send(v), rx.blocking_receive()
//
// Senders are copyable; when the last one is gone, receiving drains what is buffered and then
// yields nullopt. When the receiver is gone (or close() was called) sends fail with "channel
// closed"; close() keeps buffered items receivable, dropping the receiver discards them.
// Waiting senders are served in order. Awaiting operations honour asio per-operation
// cancellation (then they throw operation_aborted, as asio's own operations do).

#include <cstddef>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/errors.h"
#include "async/fwd.h"
#include "async/waiter.h"
#include "base/error.h"

namespace zembrit::async {

namespace detail {

template <class T>
class ChannelCore {
 public:
  using SendSig = void(error_code);
  using RecvSig = void(error_code, std::optional<T>);

  explicit ChannelCore(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::size_t capacity() const { return capacity_; }

  void add_sender() {
    detail::CoreLock lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    detail::CoreLock lock(mutex_);
    if (--senders_ == 0) wake_receivers_closed();
  }
  void drop_receiver() {
    detail::CoreLock lock(mutex_);
    receiver_alive_ = false;
    items_.clear();
    fail_senders();
    wake_receivers_closed();
  }
  void close() {
    detail::CoreLock lock(mutex_);
    closed_ = true;
    fail_senders();
    if (items_.empty()) wake_receivers_closed();
  }
  bool send_closed() const {
    detail::CoreLock lock(mutex_);
    return closed_ || !receiver_alive_;
  }
  std::size_t size() const {
    detail::CoreLock lock(mutex_);
    return items_.size();
  }
  std::size_t waiting_senders() const {
    detail::CoreLock lock(mutex_);
    return send_waiters_.size();
  }
  std::size_t waiting_receivers() const {
    detail::CoreLock lock(mutex_);
    return receive_waiters_.size();
  }

  void start_send(std::shared_ptr<ChannelCore> self, WaiterPtr<SendSig> w, T value) {
    detail::CoreLock lock(mutex_);
    if (closed_ || !receiver_alive_) return complete(w, error_code(boost::asio::error::broken_pipe));
    if (deliver_locked(value)) return complete(w, error_code());
    send_waiters_.push_back(SendWaiter{w, std::move(value)});
    std::weak_ptr<ChannelCore> weak = self;
    on_cancellation(w, [weak](const WaiterPtr<SendSig>& cancelled) {
      auto core = weak.lock();
      if (!core) return;
      detail::CoreLock lock(core->mutex_);
      for (auto it = core->send_waiters_.begin(); it != core->send_waiters_.end(); ++it) {
        if (it->waiter == cancelled) {
          core->send_waiters_.erase(it);
          complete(cancelled, error_code(boost::asio::error::operation_aborted));
          return;
        }
      }
    });
  }

  std::expected<void, TrySendFailure<T>> try_send(T value) {
    detail::CoreLock lock(mutex_);
    if (closed_ || !receiver_alive_)
      return std::unexpected(TrySendFailure<T>{TrySendError::Closed, std::move(value)});
    if (!deliver_locked(value))
      return std::unexpected(TrySendFailure<T>{TrySendError::Full, std::move(value)});
    return {};
  }

  void start_receive(std::shared_ptr<ChannelCore> self, WaiterPtr<RecvSig> w) {
    detail::CoreLock lock(mutex_);
    if (auto v = take_locked()) return complete(w, error_code(), std::move(v));
    if (senders_ == 0 || closed_ || !receiver_alive_)
      return complete(w, error_code(), std::optional<T>());
    receive_waiters_.push_back(w);
    std::weak_ptr<ChannelCore> weak = self;
    on_cancellation(w, [weak](const WaiterPtr<RecvSig>& cancelled) {
      auto core = weak.lock();
      if (!core) return;
      detail::CoreLock lock(core->mutex_);
      if (remove_waiter(core->receive_waiters_, cancelled))
        complete(cancelled, error_code(boost::asio::error::operation_aborted), std::optional<T>());
    });
  }

  std::expected<T, TryReceiveError> try_receive() {
    detail::CoreLock lock(mutex_);
    if (auto v = take_locked()) return std::move(*v);
    if (senders_ == 0 || closed_ || !receiver_alive_) return std::unexpected(TryReceiveError::Closed);
    return std::unexpected(TryReceiveError::Empty);
  }

 private:
  struct SendWaiter {
    WaiterPtr<SendSig> waiter;
    T value;
  };

  // Hands `value` to a waiting receiver or buffers it; false when full.
  bool deliver_locked(T& value) {
    if (!receive_waiters_.empty()) {
      auto r = std::move(receive_waiters_.front());
      receive_waiters_.pop_front();
      complete(r, error_code(), std::optional<T>(std::move(value)));
      return true;
    }
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    return true;
  }

  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    if (!send_waiters_.empty()) {  // room for the first waiting sender
      auto s = std::move(send_waiters_.front());
      send_waiters_.pop_front();
      items_.push_back(std::move(s.value));
      complete(s.waiter, error_code());
    }
    return v;
  }

  void fail_senders() {
    auto waiting = std::move(send_waiters_);
    send_waiters_.clear();
    for (auto& s : waiting) complete(s.waiter, error_code(boost::asio::error::broken_pipe));
  }
  void wake_receivers_closed() {
    auto waiting = std::move(receive_waiters_);
    receive_waiters_.clear();
    for (auto& r : waiting) complete(r, error_code(), std::optional<T>());
  }

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> items_;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  bool closed_ = false;
  std::deque<SendWaiter> send_waiters_;
  std::deque<WaiterPtr<RecvSig>> receive_waiters_;
};

inline void throw_if_aborted(const error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() {
    if (core_) core_->drop_sender();
  }

  // Waits while the channel is full. Fails with "channel closed" once the receiver is gone.
  boost::asio::awaitable<Result<>> send(T value) const { return send_on(core_, std::move(value)); }

  // Never waits: TrySendError::Full or ::Closed hand the value back.
  std::expected<void, TrySendFailure<T>> try_send(T value) const {
    return core_->try_send(std::move(value));
  }

  // Waits on the calling thread (a plain thread, never an io thread the receiver needs).
  Result<> blocking_send(T value) const {
    std::promise<detail::error_code> done;
    auto outcome = done.get_future();
    core_->start_send(core_,
                      detail::make_waiter<void(detail::error_code)>(
                          [&done](detail::error_code ec) { done.set_value(ec); }),
                      std::move(value));
    if (outcome.get()) return fail(std::string(kChannelClosed));
    return {};
  }

  bool is_closed() const { return core_->send_closed(); }
  std::size_t capacity() const { return core_->capacity(); }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    core_->add_sender();
  }

  static boost::asio::awaitable<Result<>> send_on(std::shared_ptr<detail::ChannelCore<T>> core,
                                                  T value) {
    // g++ 12 destroys temporaries inside a co_await expression twice: keep them out of it.
    auto init = [](auto handler, std::shared_ptr<detail::ChannelCore<T>> core, T v) {
      core->start_send(core, detail::make_waiter<void(detail::error_code)>(std::move(handler)),
                       std::move(v));
    };
    auto op = boost::asio::async_initiate<detail::TupleAwaitable, void(detail::error_code)>(
        init, detail::tuple_awaitable(), std::move(core), std::move(value));
    auto result = co_await std::move(op);
    auto ec = std::get<0>(result);
    detail::throw_if_aborted(ec);
    if (ec) co_return fail(std::string(kChannelClosed));
    co_return Result<>{};
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // The next value; waits while empty. nullopt once closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() { return receive_on(core_); }

  std::expected<T, TryReceiveError> try_receive() { return core_->try_receive(); }

  // Waits on the calling thread (a plain thread, never an io thread a sender needs).
  std::optional<T> blocking_receive() {
    std::promise<std::optional<T>> done;
    auto outcome = done.get_future();
    core_->start_receive(core_, detail::make_waiter<void(detail::error_code, std::optional<T>)>(
                                    [&done](detail::error_code, std::optional<T> v) {
                                      done.set_value(std::move(v));
                                    }));
    return outcome.get();
  }

  // Stops further sends (they fail with "channel closed"); buffered values stay receivable.
  void close() { core_->close(); }
  std::size_t size() const { return core_->size(); }
  // Sends and receives suspended on the channel: lets a caller see that a task has queued.
  std::size_t waiting_senders() const { return core_->waiting_senders(); }
  std::size_t waiting_receivers() const { return core_->waiting_receivers(); }
  std::size_t capacity() const { return core_->capacity(); }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  void reset() {
    if (core_) core_->drop_receiver();
    core_.reset();
  }

  static boost::asio::awaitable<std::optional<T>> receive_on(
      std::shared_ptr<detail::ChannelCore<T>> core) {
    using Sig = void(detail::error_code, std::optional<T>);
    auto init = [](auto handler, std::shared_ptr<detail::ChannelCore<T>> core) {
      core->start_receive(core, detail::make_waiter<Sig>(std::move(handler)));
    };
    auto op = boost::asio::async_initiate<detail::TupleAwaitable, Sig>(init, detail::tuple_awaitable(),
                                                                       std::move(core));
    auto result = co_await std::move(op);
    detail::throw_if_aborted(std::get<0>(result));
    co_return std::move(std::get<1>(result));
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel holding at most `capacity` unreceived values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace zembrit::async
