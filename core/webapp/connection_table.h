#pragma once
// The open connections of the HTTP listener, counted by peer address and in two pools (loopback
// peers, and all others), so that a new connection beyond a limit can take the place of the
// connection of its own pool that has been idle the longest (see ConnectionLimits in
// webapp/service.h). Peers of one pool never take the places of the other. When none of the pool
// is idle, a connection still reading its request's body makes room, from the peer with the most
// such connections, when that peer has more places than the new connection's peer would have:
// a few addresses that trickle bodies cannot keep other peers out.
//
//   ConnectionTable table(limits.per_peer, limits.total, limits.loopback);
//   auto id = table.admit(peer, loopback, [conn] { conn->close(); });   // may close another one first
//   if (!id) { /* every connection that could go is busy: refuse this one */ }
//   table.set_busy(*id);      // a request head arrived, its body is read
//   table.set_serving(*id);   // the body is read, the request is served
//   table.set_idle(*id);   table.remove(*id);
//
// Thread-safe: connections on several event loops call it. The close functions run outside
// the table's lock, on the thread that admitted the new connection; they must only ask the
// connection to close (post to its executor).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace zembrit::webapp {

class ConnectionTable {
 public:
  using Id = std::uint64_t;

  // `total`: connections of peers that are not loopback addresses; `loopback`: those of loopback
  // peers, apart from that total.
  ConnectionTable(std::size_t per_peer, std::size_t total, std::size_t loopback);

  // Registers a new, idle connection from `peer` (a loopback address or not), first closing (and
  // forgetting) the idle connection that has to go to stay within the limits: of the same peer,
  // or of the same pool. nullopt: nothing could go, the new connection is not registered.
  std::optional<Id> admit(const std::string& peer, bool loopback, std::function<void()> close);
  // The connection reads a request's body now. False when it was closed to make room meanwhile.
  bool set_busy(Id id);
  // The connection serves its request (its body has been read): it no longer makes room for
  // others. False when it was closed to make room meanwhile.
  bool set_serving(Id id);
  // The connection waits for its next request.
  void set_idle(Id id);
  // The connection ended.
  void remove(Id id);

  std::size_t size() const;
  std::size_t size_of(const std::string& peer) const;
  // Connections that wait for their next request.
  std::size_t idle_size() const;

 private:
  using IdleKey = std::pair<std::uint64_t, Id>;  // (idle since, in order of becoming idle; id)
  struct Peer {
    std::size_t count = 0;
    std::set<IdleKey> idle;
    std::set<Id> reading;  // connections reading a request body, oldest first
  };
  struct Pool {
    std::size_t limit = 1;
    std::size_t count = 0;
    std::set<IdleKey> idle;
    // The peers with connections reading a body.
    std::set<Peer*> readers;
  };
  struct Entry {
    std::string peer;
    Peer* own = nullptr;           // peers_[peer] (its nodes do not move)
    Pool* pool = nullptr;          // one of pools_
    std::uint64_t idle_since = 0;  // 0: busy
    bool reading = false;          // busy, reading its request's body
    std::function<void()> close;
    // While busy: the nodes of its idle keys, taken out of pool->idle and own->idle and put back
    // with the next key, so that a request costs no allocation here.
    std::set<IdleKey>::node_type idle_node, peer_idle_node;
  };

  // Forgets `id` and hands out its close function (lock held).
  std::function<void()> drop(Id id);
  void mark_idle(Id id, Entry& entry);
  void set_reading(Id id, Entry& entry, bool reading);
  // The connection reading a body that makes room in `pool` for a peer that has `own` places.
  std::optional<Id> reading_victim(const Pool& pool, std::size_t own) const;

  const std::size_t per_peer_;
  mutable std::mutex mutex_;
  std::map<Id, Entry> entries_;
  std::unordered_map<std::string, Peer> peers_;
  Pool pools_[2];  // peers that are not loopback addresses, loopback peers
  Id next_id_ = 1;
  std::uint64_t next_idle_ = 1;
};

}  // namespace zembrit::webapp
