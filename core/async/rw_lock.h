#pragma once
// An async reader-writer lock: many readers or one writer, waiting tasks suspend, guards may be
// held across co_await. Fair: requests are granted in arrival order, so a waiting writer holds
// back readers that come after it. Usable from any thread and io_context.
//
//   async::RwLock<bool> connected{false};
//   { auto r = co_await connected.read();  if (*r) ... }
//   { auto w = co_await connected.write(); *w = true; }
//   auto r = connected.blocking_read();        // from a plain thread, never an io thread
//
// Cancelling a waiting request (asio per-operation cancellation) throws operation_aborted.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/waiter.h"

namespace zembrit::async {

namespace detail {

class RwLockCore : public std::enable_shared_from_this<RwLockCore> {
 public:
  using LockSig = void(error_code);
  void start(WaiterPtr<LockSig> w, bool exclusive);
  bool try_lock(bool exclusive);
  void unlock(bool exclusive);
  void blocking_lock(bool exclusive);
  boost::asio::awaitable<void> lock_async(bool exclusive);
  std::size_t waiting() const;

 private:
  struct Request {
    WaiterPtr<LockSig> waiter;
    bool exclusive;
  };
  bool free_for(bool exclusive) const { return !writer_ && (!exclusive || readers_ == 0); }
  void grant_locked();

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Request> queue_;
};

}  // namespace detail

template <class T, bool Exclusive>
class RwGuard {
 public:
  using Value = std::conditional_t<Exclusive, T, const T>;
  RwGuard() = default;
  RwGuard(RwGuard&& other) noexcept
      : core_(std::move(other.core_)), value_(std::exchange(other.value_, nullptr)) {}
  RwGuard& operator=(RwGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      core_ = std::move(other.core_);
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }
  ~RwGuard() { unlock(); }

  Value& operator*() const { return *value_; }
  Value* operator->() const { return value_; }
  bool owns_lock() const { return core_ != nullptr; }
  void unlock() {
    if (auto core = std::move(core_)) core->unlock(Exclusive);
    core_.reset();
  }

 private:
  template <class U>
  friend class RwLock;
  RwGuard(std::shared_ptr<detail::RwLockCore> core, Value* value)
      : core_(std::move(core)), value_(value) {}
  std::shared_ptr<detail::RwLockCore> core_;
  Value* value_ = nullptr;
};

template <class T>
using ReadGuard = RwGuard<T, false>;
template <class T>
using WriteGuard = RwGuard<T, true>;

template <class T>
class RwLock {
 public:
  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<ReadGuard<T>> read() { return read_on(core_, &value_); }
  boost::asio::awaitable<WriteGuard<T>> write() { return write_on(core_, &value_); }
  std::optional<ReadGuard<T>> try_read() {
    if (!core_->try_lock(false)) return std::nullopt;
    return ReadGuard<T>(core_, &value_);
  }
  std::optional<WriteGuard<T>> try_write() {
    if (!core_->try_lock(true)) return std::nullopt;
    return WriteGuard<T>(core_, &value_);
  }
  ReadGuard<T> blocking_read() {
    core_->blocking_lock(false);
    return ReadGuard<T>(core_, &value_);
  }
  // Requests queued behind the holders: lets a caller see that a task has queued.
  std::size_t waiting() const { return core_->waiting(); }

 private:
  static boost::asio::awaitable<ReadGuard<T>> read_on(std::shared_ptr<detail::RwLockCore> core,
                                                      const T* value) {
    co_await core->lock_async(false);
    co_return ReadGuard<T>(std::move(core), value);
  }
  static boost::asio::awaitable<WriteGuard<T>> write_on(std::shared_ptr<detail::RwLockCore> core,
                                                        T* value) {
    co_await core->lock_async(true);
    co_return WriteGuard<T>(std::move(core), value);
  }

  std::shared_ptr<detail::RwLockCore> core_ = std::make_shared<detail::RwLockCore>();
  T value_;
};

}  // namespace zembrit::async
