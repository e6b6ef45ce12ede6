#pragma once
// A broadcast channel over a ring of N slots: every receiver sees, in order, each value sent after
// it subscribed. Sending never waits: a full ring overwrites its oldest value, and a receiver that
// fell more than N values behind gets ReceiveError::Lagged with the number it missed, then goes on
// with the oldest value still in the ring.
//
//   auto [events, keep] = async::broadcast<AppEvent>(16);
//   auto rx = events.subscribe();                         // sees what is sent from now on
//   if (auto sent = events.send(event); !sent) log::error(kTarget, "Failed to send app event: {}", sent.error());
//   while (true) {
//     auto got = co_await rx.receive();
//     if (!got) break;   // got.error().kind: Closed (every sender gone, ring drained) or Lagged
//     handle(*got);
//   }
//
// send() fails with "channel closed" when no receiver exists. Values are copied to each receiver.
// Senders and receivers may live on any threads and io_contexts.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "async/errors.h"
#include "async/waiter.h"
#include "base/error.h"

namespace zembrit::async {

namespace detail {

template <class T>
class BroadcastCore {
 public:
  using Outcome = std::expected<T, ReceiveError>;
  using RecvSig = void(error_code, Outcome);

  // One receiver's position: the sequence number of the next value it reads.
  struct Cursor {
    std::uint64_t next = 0;
  };

  explicit BroadcastCore(std::size_t slots) : ring_(slots == 0 ? 1 : slots) {}

  std::size_t slots() const { return ring_.size(); }

  void add_sender() {
    detail::CoreLock lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    detail::CoreLock lock(mutex_);
    if (--senders_ > 0) return;
    auto waiting = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiting) complete(w.waiter, error_code(), Outcome(std::unexpected(ReceiveError{ReceiveError::Closed})));
  }

  std::shared_ptr<Cursor> subscribe() {
    detail::CoreLock lock(mutex_);
    ++receivers_;
    return std::make_shared<Cursor>(Cursor{tail_});
  }
  // A receive still waiting on the dropped receiver ends with Closed, as on a channel.
  void unsubscribe(const std::shared_ptr<Cursor>& cursor) {
    detail::CoreLock lock(mutex_);
    --receivers_;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->cursor == cursor) {
        complete(it->waiter, error_code(), Outcome(std::unexpected(ReceiveError{ReceiveError::Closed})));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::size_t receiver_count() const {
    detail::CoreLock lock(mutex_);
    return receivers_;
  }
  std::size_t waiting_receives() const {
    detail::CoreLock lock(mutex_);
    return waiters_.size();
  }

  Result<std::size_t> send(const T& value) {
    detail::CoreLock lock(mutex_);
    if (receivers_ == 0) return fail(std::string(kChannelClosed));
    ring_[tail_ % ring_.size()] = value;
    ++tail_;
    auto waiting = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiting) complete(w.waiter, error_code(), take_locked(*w.cursor));
    return receivers_;
  }

  void start_receive(std::shared_ptr<BroadcastCore> self, std::shared_ptr<Cursor> cursor,
                     WaiterPtr<RecvSig> w) {
    detail::CoreLock lock(mutex_);
    auto now = take_locked(*cursor);
    if (now || now.error().kind != ReceiveError::Empty) return complete(w, error_code(), std::move(now));
    if (senders_ == 0)
      return complete(w, error_code(), Outcome(std::unexpected(ReceiveError{ReceiveError::Closed})));
    waiters_.push_back(Waiting{w, cursor});
    std::weak_ptr<BroadcastCore> weak = self;
    on_cancellation(w, [weak](const WaiterPtr<RecvSig>& cancelled) {
      auto core = weak.lock();
      if (!core) return;
      detail::CoreLock lock(core->mutex_);
      for (auto it = core->waiters_.begin(); it != core->waiters_.end(); ++it) {
        if (it->waiter == cancelled) {
          core->waiters_.erase(it);
          complete(cancelled, error_code(boost::asio::error::operation_aborted),
                   Outcome(std::unexpected(ReceiveError{ReceiveError::Empty})));
          return;
        }
      }
    });
  }

  Outcome try_receive(Cursor& cursor) {
    detail::CoreLock lock(mutex_);
    auto got = take_locked(cursor);
    if (!got && got.error().kind == ReceiveError::Empty && senders_ == 0)
      return std::unexpected(ReceiveError{ReceiveError::Closed});
    return got;
  }

 private:
  struct Waiting {
    WaiterPtr<RecvSig> waiter;
    std::shared_ptr<Cursor> cursor;
  };

  Outcome take_locked(Cursor& c) {
    const std::uint64_t oldest = tail_ > ring_.size() ? tail_ - ring_.size() : 0;
    if (c.next < oldest) {
      ReceiveError lag{ReceiveError::Lagged, oldest - c.next};
      c.next = oldest;
      return std::unexpected(lag);
    }
    if (c.next == tail_) return std::unexpected(ReceiveError{ReceiveError::Empty});
    return *ring_[c.next++ % ring_.size()];
  }

  mutable std::mutex mutex_;
  std::vector<std::optional<T>> ring_;
  std::uint64_t tail_ = 0;  // sequence number of the next value sent
  std::size_t senders_ = 0;
  std::size_t receivers_ = 0;
  std::vector<Waiting> waiters_;
};

}  // namespace detail

template <class T>
class BroadcastSender;

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : core_(std::move(other.core_)), cursor_(std::move(other.cursor_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
      cursor_ = std::move(other.cursor_);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { reset(); }

  // The next value (waits for one), or Lagged / Closed.
  boost::asio::awaitable<std::expected<T, ReceiveError>> receive() {
    return receive_on(core_, cursor_);
  }
  // Never waits: ReceiveError::Empty when nothing new has been sent.
  std::expected<T, ReceiveError> try_receive() { return core_->try_receive(*cursor_); }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class BroadcastSender<T>;
  using Core = detail::BroadcastCore<T>;
  explicit BroadcastReceiver(std::shared_ptr<Core> core)
      : core_(std::move(core)), cursor_(core_->subscribe()) {}

  void reset() {
    if (core_) core_->unsubscribe(cursor_);
    core_.reset();
    cursor_.reset();
  }

  static boost::asio::awaitable<std::expected<T, ReceiveError>> receive_on(
      std::shared_ptr<Core> core, std::shared_ptr<typename Core::Cursor> cursor) {
    // g++ 12 destroys temporaries inside a co_await expression twice: keep them out of it.
    auto init = [](auto handler, std::shared_ptr<Core> core,
                   std::shared_ptr<typename Core::Cursor> cursor) {
      core->start_receive(core, cursor, detail::make_waiter<typename Core::RecvSig>(std::move(handler)));
    };
    auto op = boost::asio::async_initiate<detail::TupleAwaitable, typename Core::RecvSig>(
        init, detail::tuple_awaitable(), std::move(core), std::move(cursor));
    auto result = co_await std::move(op);
    if (std::get<0>(result) == boost::asio::error::operation_aborted)
      throw boost::system::system_error(std::get<0>(result));
    co_return std::move(std::get<1>(result));
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<typename Core::Cursor> cursor_;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  BroadcastSender(BroadcastSender&& other) noexcept : core_(std::move(other.core_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BroadcastSender() {
    if (core_) core_->drop_sender();
  }

  // Puts a copy into the ring for every receiver; the number of receivers, or "channel closed"
  // when there is none. Never waits.
  Result<std::size_t> send(const T& value) const { return core_->send(value); }
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }
  std::size_t receiver_count() const { return core_->receiver_count(); }
  // Receives suspended until the next value: lets a caller see that a task has started waiting.
  std::size_t waiting_receives() const { return core_->waiting_receives(); }
  std::size_t slots() const { return core_->slots(); }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
    core_->add_sender();
  }
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

// A broadcast channel with a ring of `slots` values (at least 1) and its first receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t slots) {
  auto core = std::make_shared<detail::BroadcastCore<T>>(slots);
  BroadcastSender<T> tx(core);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace zembrit::async
