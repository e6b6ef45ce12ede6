#pragma once
// An async mutex: waiting tasks suspend instead of blocking their thread, and the lock may be held
// across co_await. Fair: the lock passes to waiters in the order they asked. Usable from any
// thread and io_context.
//
//   async::Mutex<async::Sender<PrintJob>> job_sender{std::move(tx)};
//   auto guard = co_await job_sender.lock();      // held while the send waits for room
//   auto sent = co_await guard->send(std::move(job));
//
//   async::Mutex<> gate;                          // no protected value
//   { auto g = co_await gate.lock(); ... }        // released when the guard goes away
//   if (auto g = gate.try_lock()) ...;
//   auto g = gate.blocking_lock();                // from a plain thread, never an io thread
//
//   async::Slots builds{2};                       // at most two holders at a time
//   { auto slot = co_await builds.take(); ... }   // waiters get a slot in the order they asked
//
// Cancelling a waiting lock (asio per-operation cancellation) throws operation_aborted.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async/fwd.h"
#include "async/waiter.h"

namespace zembrit::async {

namespace detail {

class MutexCore : public std::enable_shared_from_this<MutexCore> {
 public:
  using LockSig = void(error_code);
  // `capacity` holders at a time (a mutex has one).
  explicit MutexCore(std::size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}
  void start_lock(WaiterPtr<LockSig> w);
  bool try_lock();
  void unlock();
  bool is_locked() const;
  std::size_t waiting() const;
  // Waits on the calling thread.
  void blocking_lock();
  boost::asio::awaitable<void> lock_async();

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::deque<WaiterPtr<LockSig>> waiters_;
};

}  // namespace detail

template <class T>
class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&& other) noexcept
      : core_(std::move(other.core_)), value_(std::exchange(other.value_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      core_ = std::move(other.core_);
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }
  ~MutexGuard() { unlock(); }

  std::add_lvalue_reference_t<T> operator*() const requires(!std::is_void_v<T>) { return *value_; }
  T* operator->() const requires(!std::is_void_v<T>) { return value_; }

  bool owns_lock() const { return core_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }
  void unlock() {
    if (auto core = std::move(core_)) core->unlock();
    core_.reset();
  }

 private:
  template <class U>
  friend class Mutex;
  friend class Slots;
  MutexGuard(std::shared_ptr<detail::MutexCore> core, T* value)
      : core_(std::move(core)), value_(value) {}

  std::shared_ptr<detail::MutexCore> core_;
  T* value_ = nullptr;
};

template <class T>
class Mutex {
  using Storage = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  boost::asio::awaitable<MutexGuard<T>> lock() { return lock_on(core_, ptr()); }
  std::optional<MutexGuard<T>> try_lock() {
    if (!core_->try_lock()) return std::nullopt;
    return MutexGuard<T>(core_, ptr());
  }
  MutexGuard<T> blocking_lock() {
    core_->blocking_lock();
    return MutexGuard<T>(core_, ptr());
  }
  bool is_locked() const { return core_->is_locked(); }
  // Lock requests queued behind the holder: lets a caller see that a task has queued.
  std::size_t waiting() const { return core_->waiting(); }

  // The value without the lock, for its const operations only: for a value whose const
  // operations are thread-safe by themselves (a channel's sender), used by a caller that must
  // never wait behind the lock's holder.
  std::add_lvalue_reference_t<const T> unguarded() const requires(!std::is_void_v<T>) { return value_; }

 private:
  T* ptr() {
    if constexpr (std::is_void_v<T>)
      return nullptr;
    else
      return &value_;
  }
  static boost::asio::awaitable<MutexGuard<T>> lock_on(std::shared_ptr<detail::MutexCore> core,
                                                       T* value) {
    co_await core->lock_async();
    co_return MutexGuard<T>(std::move(core), value);
  }

  std::shared_ptr<detail::MutexCore> core_ = std::make_shared<detail::MutexCore>();
  Storage value_;
};

// At most `count` holders at a time, the others waiting in the order they asked (a counting
// semaphore): bounds how many tasks do one kind of work at once.
class Slots {
 public:
  explicit Slots(std::size_t count) : core_(std::make_shared<detail::MutexCore>(count)) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // A slot, held until the guard goes away.
  boost::asio::awaitable<MutexGuard<void>> take() { return take_on(core_); }
  std::size_t waiting() const { return core_->waiting(); }

 private:
  static boost::asio::awaitable<MutexGuard<void>> take_on(std::shared_ptr<detail::MutexCore> core) {
    co_await core->lock_async();
    co_return MutexGuard<void>(std::move(core), nullptr);
  }

  std::shared_ptr<detail::MutexCore> core_;
};

}  // namespace zembrit::async
