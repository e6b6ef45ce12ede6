#pragma once
// A shared on/off flag with change notification. Copies share one flag.
//
//   async::NotifyFlag enabled;                 // off
//   enabled.set(true);                         // wakes every task waiting for a change
//   bool now = co_await enabled.wait_until_changed(false);   // returns once the flag is on
//   co_await jobs_paused.wait_while_set();     // returns at once while the flag is off
//
// Reading is one atomic load. Storing the value the flag already has wakes nobody. A wake-up is
// not kept for tasks that start waiting later: waits look at the flag itself, so none is missed.

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace zembrit::async {

class NotifyFlag {
 public:
  explicit NotifyFlag(bool initial = false);

  bool get() const;
  // Stores `value`, wakes the waiters if it changed; returns the previous value.
  bool set(bool value) const;

  // Completes when the flag differs from `from`; yields the value then.
  boost::asio::awaitable<bool> wait_until_changed(bool from) const;
  // Completes at once when off; otherwise when the flag is switched off.
  boost::asio::awaitable<void> wait_while_set() const;
  // Tasks suspended on the flag: lets a caller see that a task has started waiting.
  std::size_t waiting() const;

  bool operator==(const NotifyFlag& other) const { return core_ == other.core_; }

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zembrit::async
