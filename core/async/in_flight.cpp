/*
 * Keeps the count in a Core shared with every ticket: enter raises it and hands out a ticket whose
 * deleter, run when its last copy goes, lowers it and wakes waiters; wait_until_none sleeps until
 * the count reads zero or the deadline passes.
 */
#include "async/in_flight.h"

namespace zembrit::async {

InFlight::InFlight() : core_(std::make_shared<Core>()) {}

InFlight::Ticket InFlight::enter() const {
  {
    std::lock_guard lock(core_->mutex);
    ++core_->count;
  }
  // The ticket keeps the count's core alive: it may outlive every InFlight.
  return std::shared_ptr<const void>(nullptr, [core = core_](const void*) {
    {
      std::lock_guard lock(core->mutex);
      --core->count;
    }
    core->none.notify_all();
  });
}

std::size_t InFlight::count() const {
  std::lock_guard lock(core_->mutex);
  return core_->count;
}

bool InFlight::wait_until_none(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(core_->mutex);
  return core_->none.wait_until(lock, deadline, [this] { return core_->count == 0; });
}

}  // namespace zembrit::async
