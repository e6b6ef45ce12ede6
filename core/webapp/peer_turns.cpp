#include "webapp/peer_turns.h"

#include <mutex>
#include <unordered_map>

#include "async/mutex.h"

namespace zembrit::webapp {

// One line per address with operations in it; gone once the last of them is done.
struct PeerTurns::Core {
  struct Line {
    async::Mutex<> turn;  // fair: the lock passes in the order it was asked for
    std::size_t count = 0;  // operations holding or waiting for the turn (under Core::mutex)
  };
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Line>> lines;

  void leave(const std::string& peer) {
    std::lock_guard lock(mutex);
    auto it = lines.find(peer);
    if (it != lines.end() && --it->second->count == 0) lines.erase(it);
  }
};

PeerTurns::PeerTurns() : core_(std::make_shared<Core>()) {}

boost::asio::awaitable<PeerTurns::Turn> PeerTurns::take(std::string peer, std::size_t max_waiting) {
  std::shared_ptr<Core::Line> line;
  {
    std::lock_guard lock(core_->mutex);
    auto& slot = core_->lines[peer];
    if (!slot) slot = std::make_shared<Core::Line>();
    // The one running and those waiting behind it.
    if (slot->count > max_waiting) co_return nullptr;
    ++slot->count;
    line = slot;
  }
  // Leaves the line however this ends (the wait cancelled with its connection's task too).
  struct Place {
    std::shared_ptr<Core> core;
    std::string peer;
    std::shared_ptr<Core::Line> line;
    async::MutexGuard<void> guard{};
    ~Place() {
      guard.unlock();
      core->leave(peer);
    }
  };
  auto place = std::make_shared<Place>(core_, std::move(peer), line);
  place->guard = co_await line->turn.lock();
  co_return place;
}

std::size_t PeerTurns::count(const std::string& peer) const {
  std::lock_guard lock(core_->mutex);
  auto it = core_->lines.find(peer);
  return it == core_->lines.end() ? 0 : it->second->count;
}

}  // namespace zembrit::webapp
