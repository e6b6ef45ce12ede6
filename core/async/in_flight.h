#pragma once
// Work in progress that a quit waits for, within a bound: each piece holds a ticket while it
// runs (and until what it answers has gone out); a waiter on a plain thread returns once no
// ticket is held.
//
//   async::InFlight replies;
//   auto ticket = replies.enter();          // released when the last copy goes
//   bool none = replies.wait_until_none(deadline);   // from a plain thread, never an io thread

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace zembrit::async {

class InFlight {
 public:
  using Ticket = std::shared_ptr<const void>;

  InFlight();

  Ticket enter() const;
  std::size_t count() const;
  // True when no ticket is held by `deadline`.
  bool wait_until_none(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct Core {
    std::mutex mutex;
    std::condition_variable none;
    std::size_t count = 0;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace zembrit::async
