/*
 * Implements both ends of the channel over one Shared block guarded by its mutex. send appends,
 * try_recv pops the oldest message, and destroying the Receiver marks the block dead, so later
 * sends return false.
 */
#include "updater/update_status.h"

namespace zembrit::updater {

bool UpdateChannel::Sender::send(UpdateMessage message) const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->receiver_alive) return false;
  shared_->queue.push_back(std::move(message));
  return true;
}

UpdateChannel::Receiver::~Receiver() {
  // A moved-from Receiver holds no block and must not mark the live one dead.
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->receiver_alive = false;
  shared_->queue.clear();
}

std::optional<UpdateMessage> UpdateChannel::Receiver::try_recv() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->queue.empty()) return std::nullopt;
  UpdateMessage m = std::move(shared_->queue.front());
  shared_->queue.pop_front();
  return m;
}

std::pair<UpdateChannel::Sender, UpdateChannel::Receiver> UpdateChannel::make() {
  auto shared = std::make_shared<Shared>();
  return {Sender(shared), Receiver(shared)};
}

}  // namespace zembrit::updater
