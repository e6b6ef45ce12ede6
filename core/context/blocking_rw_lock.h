#pragma once
// A blocking reader-writer lock around a value that remembers a failure inside a writer: when an
// exception leaves a write guard's scope, the lock is marked poisoned (the value may be half
// changed). Readers and writers still get the lock; they ask `poisoned()` and decide.
// `generation()` counts the write guards handed out: equal before and after a read, it names the
// value that was read, so a reader can keep something made from it until the next write.

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zembrit {

// The text a poisoned lock reports.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class BlockingRwLock {
 public:
  template <class... Args>
  explicit BlockingRwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  BlockingRwLock(const BlockingRwLock&) = delete;
  BlockingRwLock& operator=(const BlockingRwLock&) = delete;

  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class BlockingRwLock;
    ReadGuard(std::shared_mutex& m, const T* v) : lock_(m), value_(v) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&&) noexcept = default;
    ~WriteGuard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) poisoned_->store(true);
    }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class BlockingRwLock;
    WriteGuard(std::shared_mutex& m, T* v, std::atomic<bool>* poisoned)
        : lock_(m), value_(v), poisoned_(poisoned), exceptions_(std::uncaught_exceptions()) {}
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
    std::atomic<bool>* poisoned_;
    int exceptions_;
  };

  ReadGuard read() const { return ReadGuard(mutex_, &value_); }
  WriteGuard write() {
    WriteGuard guard(mutex_, &value_, &poisoned_);
    generation_.fetch_add(1);
    return guard;
  }
  bool poisoned() const { return poisoned_.load(); }
  std::uint64_t generation() const { return generation_.load(); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::atomic<std::uint64_t> generation_{0};
  T value_;
};

}  // namespace zembrit
