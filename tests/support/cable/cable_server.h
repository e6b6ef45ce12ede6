#pragma once
// A WebSocket server on loopback that speaks enough Action Cable for client tests: it answers the
// upgrade, sends {"type":"welcome"}, confirms every "subscribe" command, records the handshake
// and every text frame it receives, and does on request what a server or a broken network may do
// (send any frame, close, drop the TCP connection, fall silent). ws, or wss with a certificate
// (see tests/support/test_pki.h). Interface described in /work/notes/api-cable-server.md.
//
//   testing::CableServer server;                      // ws://127.0.0.1:<port>
//   ... client connects to server.url("/cable") ...
//   ASSERT_TRUE(server.wait_for_connections(1));
//   EXPECT_EQ(server.handshake(0).header("Authorization"), "Bearer abc");
//   server.send_text(R"({"type":"ping","message":1})");
//   ASSERT_TRUE(server.wait_for_received(0, 1));
//   EXPECT_EQ(server.received(0)[0], R"({"command":"subscribe",...})");
//   server.drop();                                     // TCP gone, no close frame
//
// Connections are numbered from 0 in the order their handshake arrived (also rejected and
// stalled ones). Actions without a connection number apply to the latest connection. All
// methods are thread-safe; the server runs on a thread of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zembrit::testing {

class CableServer {
 public:
  struct Options {
    bool tls = false;
    std::filesystem::path cert_chain{};   // PEM, with tls
    std::filesystem::path private_key{};  // PEM, with tls
    bool welcome = true;                // send {"type":"welcome"} after the handshake
    bool confirm_subscriptions = true;  // answer each "subscribe" with "confirm_subscription"
    // Answer the first this many "subscribe" commands (over all connections) with
    // "reject_subscription" instead, as a server whose channel refuses the subscriber.
    int reject_subscriptions = 0;
    // Leave commands that arrive before the connection's welcome went out unanswered (recorded
    // all the same), as a server that is not ready for them yet (Rails throws away a message
    // that comes before its socket counts as open, just before the welcome).
    bool ignore_until_welcomed = false;
    int reject_status = 0;              // answer the upgrade with this HTTP status instead (401, ...)
    bool stall_handshake = false;       // take the TCP connection (and TLS) but never answer
    // Where to listen: a free port on 127.0.0.1 unless a test must stand in for a fixed address
    // (binding fails with std::system_error when it is taken).
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
  };

  struct Handshake {
    std::string method;
    std::string target;  // "/cable?x=1"
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::optional<std::string> server_name;  // the TLS server name (SNI) the client sent
    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
  };

  CableServer();
  explicit CableServer(Options options);
  ~CableServer();
  CableServer(const CableServer&) = delete;
  CableServer& operator=(const CableServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" + path ("https://localhost:<port>" + path with tls); the client's
  // scheme mapping turns it into ws:// or wss://.
  std::string url(std::string_view path = "") const;

  std::size_t connection_count() const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  Handshake handshake(std::size_t connection) const;
  // Text frames received on a connection, in order.
  std::vector<std::string> received(std::size_t connection) const;
  bool wait_for_received(std::size_t connection, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Binary frames received on a connection.
  std::size_t binary_count(std::size_t connection) const;
  // True once the connection has ended for the server (peer closed or dropped, error, drop()).
  // Waits until the client has sent `count` WebSocket pings (answered with pongs) on a connection.
  bool wait_for_pings(std::size_t connection, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  bool ended(std::size_t connection) const;
  bool wait_for_end(std::size_t connection, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  void send_text(std::string text, std::optional<std::size_t> connection = {});
  void send_binary(std::string bytes, std::optional<std::size_t> connection = {});
  // A WebSocket ping control frame (not Action Cable's {"type":"ping"}).
  void send_ping(std::optional<std::size_t> connection = {});
  // A close frame with `code`; the server then waits for the client's answer.
  void close(std::uint16_t code = 1000, std::optional<std::size_t> connection = {});
  // Closes the TCP connection without a close frame.
  void drop(std::optional<std::size_t> connection = {});
  // Stops reading, writing and answering pings, keeping the TCP connection open: a dead peer.
  void freeze(std::optional<std::size_t> connection = {});
  // What a server restart does to its clients: every open connection is dropped.
  void restart();
  // "subscribe" commands answered with "reject_subscription" so far.
  int rejected() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zembrit::testing
