/*
 * Counts open connections per peer address and per pool (index 0 for non-loopback peers, 1 for
 * loopback), keeping each pool's and each peer's idle connections in sets ordered by when they
 * became idle. admit chooses up to two victims under the lock, drops them, registers the new
 * connection as idle, and runs the victims' close functions only after unlocking. set_busy,
 * set_serving and set_idle move an entry between idle, reading and serving. set_reading maintains
 * the per-pool set of peers with reading connections, which reading_victim scans once a pool has
 * nothing idle.
 */
#include "webapp/connection_table.h"

#include <vector>

namespace zembrit::webapp {

ConnectionTable::ConnectionTable(std::size_t per_peer, std::size_t total, std::size_t loopback)
    : per_peer_(per_peer == 0 ? 1 : per_peer) {
  // A zero limit becomes 1, so each pool can always hold at least one connection.
  pools_[0].limit = total == 0 ? 1 : total;
  pools_[1].limit = loopback == 0 ? 1 : loopback;
}

std::optional<ConnectionTable::Id> ConnectionTable::admit(const std::string& peer, bool loopback,
                                                          std::function<void()> close) {
  std::vector<std::function<void()>> closing;
  std::optional<Id> admitted;
  {
    std::lock_guard lock(mutex_);
    auto found = peers_.find(peer);
    const Peer* own = found == peers_.end() ? nullptr : &found->second;
    Pool& pool = pools_[loopback ? 1 : 0];
    // Choose first, so that nothing is closed when the new connection is refused anyway.
    std::optional<Id> peer_victim, any_victim;
    // A peer at its own limit can only replace its own longest-idle connection, which is the
    // smallest key; with none idle it is refused.
    if (own && own->count >= per_peer_) {
      if (own->idle.empty()) return std::nullopt;
      peer_victim = own->idle.begin()->second;
    }
    // The peer victim already frees a place, so with limit 3 and count 3 a chosen peer victim
    // leaves 2 and no second victim is needed.
    if (pool.count - (peer_victim ? 1 : 0) >= pool.limit) {
      for (const auto& [since, id] : pool.idle) {
        if (id == peer_victim) continue;
        any_victim = id;
        break;
      }
      // Passes the places the new peer keeps after its own victim goes, so reading_victim compares
      // against the share it will then have.
      if (!any_victim) any_victim = reading_victim(pool, own ? own->count - (peer_victim ? 1 : 0) : 0);
      if (!any_victim) return std::nullopt;
    }
    // Victims are dropped only once both choices succeeded, so a refusal closes nothing.
    for (auto victim : {peer_victim, any_victim})
      if (victim) closing.push_back(drop(*victim));
    const Id id = next_id_++;
    auto& entry = entries_[id];
    entry.peer = peer;
    entry.close = std::move(close);
    // Creates the peer if absent; its address stays valid because unordered_map never moves its
    // elements.
    entry.own = &peers_[peer];
    ++entry.own->count;
    entry.pool = &pool;
    ++pool.count;
    mark_idle(id, entry);
    admitted = id;
  }
  // Close functions run after the lock is released, since one that re-entered the table would
  // otherwise deadlock on the non-recursive mutex.
  for (auto& f : closing)
    if (f) f();
  return admitted;
}

bool ConnectionTable::set_busy(Id id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  Entry& entry = it->second;
  // The extracted nodes are kept on the entry, so mark_idle can reinsert them without allocating.
  if (entry.idle_since != 0) {
    const IdleKey key{entry.idle_since, id};
    entry.idle_node = entry.pool->idle.extract(key);
    entry.peer_idle_node = entry.own->idle.extract(key);
    entry.idle_since = 0;
  }
  set_reading(id, entry, true);
  return true;
}

bool ConnectionTable::set_serving(Id id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  set_reading(id, it->second, false);
  return true;
}

void ConnectionTable::set_idle(Id id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // Ignored when the connection is already idle, which keeps its place in the idle order, or when
  // it was dropped.
  if (it == entries_.end() || it->second.idle_since != 0) return;
  set_reading(id, it->second, false);
  mark_idle(id, it->second);
}

void ConnectionTable::remove(Id id) {
  std::function<void()> close;
  {
    std::lock_guard lock(mutex_);
    // An id already dropped, including a second remove, is ignored.
    if (!entries_.contains(id)) return;
    close = drop(id);
  }
  // Destroyed outside the lock: it may hold the last reference to the connection.
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ConnectionTable::size_of(const std::string& peer) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.count;
}

std::size_t ConnectionTable::idle_size() const {
  std::lock_guard lock(mutex_);
  return pools_[0].idle.size() + pools_[1].idle.size();
}

// Requires the lock and an existing id, since the iterator is used unchecked.
std::function<void()> ConnectionTable::drop(Id id) {
  auto it = entries_.find(id);
  Entry entry = std::move(it->second);
  entries_.erase(it);
  auto peer = peers_.find(entry.peer);
  if (entry.idle_since != 0) {
    const IdleKey key{entry.idle_since, id};
    entry.pool->idle.erase(key);
    peer->second.idle.erase(key);
  }
  // Clears reading before the peer can be erased below, so no pool's readers set keeps a pointer
  // to a destroyed Peer.
  set_reading(id, entry, false);
  --entry.pool->count;
  if (--peer->second.count == 0) peers_.erase(peer);
  return std::move(entry.close);
}

void ConnectionTable::set_reading(Id id, Entry& entry, bool reading) {
  if (entry.reading == reading) return;
  entry.reading = reading;
  Peer& peer = *entry.own;
  if (reading) {
    peer.reading.insert(id);
    entry.pool->readers.insert(&peer);
  } else if (peer.reading.erase(id) && peer.reading.empty()) {
    entry.pool->readers.erase(&peer);
  }
}

std::optional<ConnectionTable::Id> ConnectionTable::reading_victim(const Pool& pool, std::size_t own) const {
  // The peer with the most places among those with connections reading a body, of those the
  // one with the most readers (a pass over them: this runs only when the pool is full and none
  // of it is idle).
  const Peer* most = nullptr;
  // With a holding 2 places and 1 reader and b holding 2 and 2, b wins; for a new peer with 0
  // places, 2 > 1, so b's reader goes.
  auto more = [](const Peer* a, const Peer* b) {
    return a->count != b->count ? a->count > b->count : a->reading.size() > b->reading.size();
  };
  for (const Peer* peer : pool.readers)
    if (!most || more(peer, most)) most = peer;
  // Only a peer that keeps more places than the new one's peer then has: shares even out.
  if (!most || most->count <= own + 1) return std::nullopt;
  // The smallest id is the earliest admitted of that peer's readers.
  return *most->reading.begin();
}

void ConnectionTable::mark_idle(Id id, Entry& entry) {
  // Each new key is larger than all before, so set order is oldest idle first.
  entry.idle_since = next_idle_++;
  const IdleKey key{entry.idle_since, id};
  auto put = [&key](std::set<IdleKey>& set, std::set<IdleKey>::node_type& node) {
    if (node.empty()) {
      set.insert(key);
    } else {
      node.value() = key;
      set.insert(std::move(node));
    }
  };
  put(entry.pool->idle, entry.idle_node);
  put(entry.own->idle, entry.peer_idle_node);
}

}  // namespace zembrit::webapp
