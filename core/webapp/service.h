#pragma once
// The engine's local HTTP service: the JSON API under "/api", the OAuth callback, the request
// bridge and the IPP endpoint of the shared printers, on one plain-HTTP listener.
//
//   // last step of the engine start-up; returns only when the service cannot run:
//   auto served = co_await webapp::serve(webapp_deps(ctx), webapp::ServeOptions{});
//   if (!served) { log::error(..., "Failed to start web server: {}", served.error()); exit(1); }
//
// Tests pass {.address = "127.0.0.1", .port = 0, .on_listening = ...}.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "webapp/router.h"

namespace zembrit::webapp {

struct WebappDeps;
class ConnectionTable;
class BodyBudget;

inline constexpr std::uint16_t kServerPort = 8631;

// Bounds of the connections of one listener: a peer that opens connections and sends nothing,
// half a request or part of a body, or reads no reply, ties up descriptors and memory only for
// a while and only up to a number.
struct ConnectionLimits {
  // From accepting a connection (or from the first byte of a later request on it) until its
  // request, head and body, has been read whole; then the connection is closed.
  std::chrono::milliseconds request_timeout{60'000};
  // A reply (or "100 Continue") of which the client takes no byte for this long: the connection
  // is closed.
  std::chrono::milliseconds write_timeout{30'000};
  // A persistent connection with no request since the last reply.
  std::chrono::milliseconds idle_timeout{75'000};
  // Open connections from one peer address, from peers that are not loopback addresses in all,
  // and from loopback peers in all (apart from the others, so that those can never take the
  // places loopback clients need). A new connection beyond one of these closes the connection
  // of that peer (or of its pool) that has been idle the longest; when none is idle, the new
  // one is closed at once. Idle: waiting for a request head, not serving one.
  std::size_t per_peer = 1024;
  std::size_t total = 4096;
  std::size_t loopback = 1024;
  // What the request bodies being read and served hold in memory, all together, and those of
  // peers that are not loopback addresses (the rest stays for loopback clients). A body that
  // finds no room is answered 503 at once.
  std::size_t body_memory = std::size_t{256} << 20;
  std::size_t remote_body_memory = std::size_t{192} << 20;
  // What the replies being made and written hold in memory, likewise. Each request takes a small
  // share before its handler runs (so that every small reply, a job's answer among them, always
  // fits) and the rest when its reply is made; a request or a reply that finds no room is
  // answered 503 at once. A reply holds its share until it is written or its connection closes.
  std::size_t reply_memory = std::size_t{128} << 20;
  std::size_t remote_reply_memory = std::size_t{96} << 20;
};

struct ServeOptions {
  std::string address = "0.0.0.0";  // IPv4 only
  std::uint16_t port = kServerPort;  // 0: any free port (tests)
  // POST "/printers/:printer_name"; the IPP endpoint (handle_ipp_request) when absent.
  Handler ipp_handler;
  // Bounds of the waits in the OAuth callback and the request bridge.
  std::chrono::milliseconds bridge_timeout{3000};
  std::chrono::milliseconds oauth_send_timeout{3000};
  // Threads that serve the connections, each with an event loop of its own (accepted
  // connections are dealt out in turn). 0: connections are served on the caller's executor, one
  // strand each. Threads of their own scale better than one loop shared by several threads.
  unsigned threads = 0;
  ConnectionLimits limits;
  // Told the bound port once the listener accepts connections.
  std::function<void(std::uint16_t port)> on_listening;
  // Called once, on a connection's thread, when the service's first reply is whole at its client:
  // written on a persistent connection, written and the connection shut down otherwise.
  std::function<void()> on_first_reply;
  // The table of the open connections, with limits of its own; a fresh one on `limits` when
  // absent (tests pass theirs to see which connections wait).
  std::shared_ptr<ConnectionTable> connections;
  // The memory bounds of the request bodies and of the replies, likewise (tests pass theirs to
  // see what they hold).
  std::shared_ptr<BodyBudget> bodies;
  std::shared_ptr<BodyBudget> replies;
};

// Builds the routes, binds the listener and serves connections on the calling coroutine's
// executor (each connection on a strand of its own) or on threads of its own (`threads`). Returns only when the service cannot run:
// "Address {address}:{port} already in use or permission denied" when binding fails.
boost::asio::awaitable<Result<>> serve(WebappDeps deps, ServeOptions options);

// The whole routing table of the service; its handlers hold the deps.
Router build_routes(std::shared_ptr<const WebappDeps> deps, const ServeOptions& options);

}  // namespace zembrit::webapp
