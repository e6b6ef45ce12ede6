#pragma once
// Turns of the IPP operations of each peer address: one operation of an address runs at a time,
// the others of that address wait for their turn in the order they came, and an address with
// many operations waiting already is told to come back later. A burst from one peer then keeps
// no other peer waiting: each address has its own line.
//
//   PeerTurns turns;
//   auto turn = co_await turns.take(request.peer_address);
//   if (!turn) { /* that address has kMaxWaiting operations waiting: answer busy */ }
//   ...   // the operation; turn.reset() (or its end) lets the address's next one go
//
// Thread-safe: connections on several event loops take turns of one PeerTurns.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace zembrit::webapp {

class PeerTurns {
 public:
  // Held while the operation runs; the next operation of the address goes once it is let go.
  using Turn = std::shared_ptr<void>;
  // Operations of one address that may wait behind its running one.
  static constexpr std::size_t kMaxWaiting = 16;

  PeerTurns();

  // The address's turn, once every operation of it that came earlier is done; null at once when
  // `max_waiting` of its operations wait already. A turn may outlive the PeerTurns.
  boost::asio::awaitable<Turn> take(std::string peer, std::size_t max_waiting = kMaxWaiting);
  // Operations of `peer` that hold or wait for a turn.
  std::size_t count(const std::string& peer) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zembrit::webapp
