/*
 * Tests the Action Cable client against a local CableServer, running its coroutines on a
 * BackgroundRuntime and recording handler calls in a Recorder. The tests cover URL mapping,
 * refusing bad schemes and headers before any connection, handshake contents and what is logged,
 * byte-exact outgoing frames, dispatch of every incoming frame kind (including malformed and
 * deeply nested ones), the end of a connection by close or drop, failed upgrades and timeouts, the
 * keep-alive and message-size limits, and TLS verification against a generated PKI.
 */
#include "actioncable/client.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actioncable/frames.h"
#include "tests/support/background_runtime.h"
#include "tests/support/cable/cable_server.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace zembrit::actioncable {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::CableServer;

// Records every handler call as one text.
class Recorder final : public ActionCableHandler {
 public:
  // Each call is recorded before the coroutine returns, so the client's next step comes only after
  // the record exists.
  asio::awaitable<void> on_connected() override { add("connected"); co_return; }
  asio::awaitable<void> on_disconnected() override { add("disconnected"); co_return; }
  asio::awaitable<void> on_ping() override { add("ping"); co_return; }
  asio::awaitable<void> on_welcome() override { add("welcome"); co_return; }
  asio::awaitable<void> on_subscription_confirmed(std::string channel) override {
    add("confirmed " + channel);
    co_return;
  }
  asio::awaitable<void> on_disconnect(std::optional<std::string> reason) override {
    add("disconnect " + reason.value_or("None"));
    co_return;
  }
  asio::awaitable<void> on_message(std::string channel, const Json& message) override {
    add("message " + channel + " " + compact(message));
    co_return;
  }
  asio::awaitable<std::optional<std::string>> token() override { co_return std::nullopt; }
  asio::awaitable<std::string> user_agent() override { co_return "test"; }

  // Returns a copy taken under the lock, because the client's tasks may still be appending from
  // runtime threads.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until the exact text has been recorded and returns false on timeout. add's notify_all
  // wakes the wait after each new entry.
  bool wait_for(const std::string& call, std::chrono::milliseconds timeout = 30s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }
  std::size_t count(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return std::count(calls_.begin(), calls_.end(), call);
  }

 private:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
};

using Runtime = testing::BackgroundRuntime;

// Runs connect to completion on the runtime and returns its result to the test thread.
Result<> connect(Runtime& rt, ActionCableClient& client, std::map<std::string, std::string> headers = {}) {
  return rt.run(client.connect(std::move(headers)));
}

// Only http and https are accepted, even though the result is a WebSocket address. ws and wss URLs
// fail like ftp.
TEST(WebSocketTarget, MapsHttpSchemesAndRefusesTheRest) {
  struct Case {
    std::string url;
    bool ok;
    std::string mapped{}, host_header{}, resource{};
    bool tls = false;
    std::uint16_t port = 0;
  } cases[] = {
      {"https://cloud.example.com/cable", true, "wss://cloud.example.com/cable", "cloud.example.com", "/cable", true, 443},
      {"http://127.0.0.1:8080/a/cable?x=1", true, "ws://127.0.0.1:8080/a/cable?x=1", "127.0.0.1:8080", "/a/cable?x=1", false, 8080},
      {"https://h:443/", true, "wss://h/", "h", "/", true, 443},
      {"ws://h/cable", false},
      {"wss://h/cable", false},
      {"ftp://h/cable", false},
  };
  for (const auto& c : cases) {
    std::string mapped;
    auto target = websocket_target(c.url, &mapped);
    ASSERT_EQ(target.has_value(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(target.error().message, "Invalid URL scheme") << c.url;
      continue;
    }
    EXPECT_EQ(mapped, c.mapped);
    EXPECT_EQ(target->host_header, c.host_header);
    EXPECT_EQ(target->resource, c.resource);
    EXPECT_EQ(target->tls, c.tls);
    EXPECT_EQ(target->port, c.port);
  }
  // A URL that does not parse fails with the parser's own text, not the scheme error.
  auto bad = websocket_target("not a url");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message, "Invalid URL scheme");
}

TEST(ActionCableClient, RefusedSchemesAndHeadersOpenNoConnection) {
  CableServer server;
  Runtime rt;
  const std::string rest = "://127.0.0.1:" + std::to_string(server.port()) + "/cable";
  // Each scheme is refused inside connect, before any socket is opened.
  for (std::string scheme : {"ws", "wss", "ftp"}) {
    ActionCableClient client(scheme + rest, std::make_shared<Recorder>());
    auto connected = connect(rt, client);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message, "Invalid URL scheme");
  }
  ActionCableClient bad_value(server.url("/cable"), std::make_shared<Recorder>());
  // A value carrying a line break is refused, so it cannot add a second header to the handshake.
  auto refused = connect(rt, bad_value, {{"Authorization", "Bearer a\r\nX-Evil: 1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "failed to parse header value");
  ActionCableClient bad_name(server.url("/cable"), std::make_shared<Recorder>());
  // A space makes the header name invalid.
  refused = connect(rt, bad_name, {{"Bad Name", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid HTTP header name");
  // The server takes connections in the order they were opened: a probe that gets connection 0
  // shows that none of the refused ones got that far.
  ActionCableClient probe(server.url("/cable"), std::make_shared<Recorder>());
  ASSERT_TRUE(connect(rt, probe, {{"X-Probe", "1"}}));
  ASSERT_TRUE(server.wait_for_connections(1));
  // Exactly one connection shows that none of the refused clients reached the server.
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(server.handshake(0).header("X-Probe"), "1");
}

TEST(ActionCableClient, HandshakeCarriesTheCallersHeadersAndLogsNoValues) {
  CableServer server;
  Runtime rt;
  testing::LogCapture logs;
  auto handler = std::make_shared<Recorder>();
  ActionCableClient client(server.url("/cable"), handler);
  ASSERT_TRUE(connect(rt, client, {{"Authorization", "Bearer secret-token"}, {"User-Agent", "Zembrit/test"}}));
  ASSERT_TRUE(server.wait_for_connections(1));
  auto handshake = server.handshake(0);
  EXPECT_EQ(handshake.method, "GET");
  EXPECT_EQ(handshake.target, "/cable");
  EXPECT_EQ(handshake.header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(handshake.header("User-Agent"), "Zembrit/test");
  // The handshake is plain WebSocket version 13 with a key, and it requests no subprotocol.
  EXPECT_EQ(handshake.header("Sec-WebSocket-Version"), "13");
  EXPECT_TRUE(handshake.header("Sec-WebSocket-Key"));
  // The Host header includes the port because the test server's port is not 80.
  EXPECT_EQ(handshake.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(handshake.header("Sec-WebSocket-Protocol"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Connecting to: ws://127.0.0.1:" + std::to_string(server.port()) +
                                                    "/cable with headers"));
  // Only the mapped URL is logged, so no header value may appear anywhere in the captured log.
  EXPECT_FALSE(logs.contains("secret-token")) << logs.text();
  EXPECT_TRUE(handler->wait_for("welcome"));
  EXPECT_TRUE(rt.run(client.is_connected()));
}

TEST(ActionCableClient, SendsByteExactFramesInCallOrder) {
  CableServer server;
  Runtime rt;
  auto handler = std::make_shared<Recorder>();
  ActionCableClient client(server.url("/cable"), handler);
  ASSERT_TRUE(connect(rt, client));
  ASSERT_TRUE(rt.run(client.subscribe("CloudPrintChannel")));
  Json appear = Json::object();
  appear["printers"] = Json::array();
  ASSERT_TRUE(rt.run(client.perform("CloudPrintChannel", "appear", appear)));
  Json own_action = Json::parse(R"({"z":1,"action":"mine","a":"é"})");
  ASSERT_TRUE(rt.run(client.perform("CloudPrintChannel", "appear", own_action)));
  ASSERT_TRUE(rt.run(client.perform("CloudPrintChannel", "appear", Json(5))));
  // Waits until four frames have arrived on connection 0, so the checks below see the complete
  // sequence.
  ASSERT_TRUE(server.wait_for_received(0, 4));
  auto frames = server.received(0);
  // The identifier is itself a JSON object serialized into a string, which is why its quotes are
  // escaped.
  EXPECT_EQ(frames[0], R"({"command":"subscribe","identifier":"{\"channel\":\"CloudPrintChannel\"}"})");
  EXPECT_EQ(frames[1],
            R"({"command":"message","identifier":"{\"channel\":\"CloudPrintChannel\"}","data":"{\"action\":\"appear\",\"printers\":[]}"})");
  // The data's own "action" replaces the given one and is moved to the front. The other members
  // keep their order, and "é" stays unescaped.
  EXPECT_EQ(frames[2],
            R"({"command":"message","identifier":"{\"channel\":\"CloudPrintChannel\"}","data":"{\"action\":\"mine\",\"z\":1,\"a\":\"é\"}"})");
  // Data that is not an object contributes nothing, so only the action remains.
  EXPECT_EQ(frames[3],
            R"({"command":"message","identifier":"{\"channel\":\"CloudPrintChannel\"}","data":"{\"action\":\"appear\"}"})");
  EXPECT_TRUE(handler->wait_for("confirmed CloudPrintChannel"));
}

TEST(ActionCableClient, DispatchesEachFrameKindAndSkipsMalformedOnes) {
  // Subscriptions are not confirmed automatically, so each confirmation comes only from the frames
  // sent below.
  CableServer server({.confirm_subscriptions = false});
  Runtime rt;
  testing::LogCapture logs;
  auto handler = std::make_shared<Recorder>();
  ActionCableClient client(server.url("/cable"), handler);
  ASSERT_TRUE(connect(rt, client));
  ASSERT_TRUE(handler->wait_for("welcome"));
  // Expected results: both confirms with a decodable channel reach the handler. The confirm with
  // "not json" and the one with no identifier are logged but make no call. A disconnect without a
  // string reason gives None. A message with an unknown type is still dispatched. The remaining
  // malformed frames are skipped, and only the non-JSON text logs an error. "PING" in capitals is
  // not a ping.
  const char* frames[] = {
      R"({"type":"ping","message":1700000000})",
      R"({"identifier":"{\"channel\":\"CloudPrintChannel\"}","type":"confirm_subscription"})",
      R"({"identifier":"{\"channel\":\"Other\"}","type":"confirm_subscription"})",
      R"({"identifier":"not json","type":"confirm_subscription"})",
      R"({"type":"confirm_subscription"})",
      R"({"type":"disconnect","reconnect":false})",
      R"({"type":"disconnect","reason":"unauthorized","reconnect":false})",
      R"({"type":"disconnect","reason":7})",
      R"({"identifier":"{\"channel\":\"CloudPrintChannel\"}","message":{"action":"jobs","payload":[]}})",
      R"({"type":"other","identifier":"{\"channel\":\"C\"}","message":[1,2]})",
      R"({"identifier":"not json","message":1})",
      R"({"identifier":"{\"channel\":\"C\"}"})",
      R"({"type":"other"})",
      R"({"something":"else"})",
      R"([1,2,3])",
      R"(not json at all)",
      R"({"type":"PING"})",
  };
  for (const char* frame : frames) server.send_text(frame);
  // Neither a binary frame nor a protocol-level ping may produce a handler call.
  server.send_binary(R"({"type":"ping"})");
  server.send_ping();
  server.send_text(R"({"identifier":"{\"channel\":\"C\"}","message":"last"})");
  // Frames are handled in order, so once the last one is seen every earlier frame has been
  // processed.
  ASSERT_TRUE(handler->wait_for(R"(message C "last")"));
  std::vector<std::string> expected = {
      "connected",  // may come before or after welcome: checked apart
      "welcome",
      "ping",
      "confirmed CloudPrintChannel",
      "confirmed Other",
      "disconnect None",
      "disconnect unauthorized",
      "disconnect None",
      R"(message CloudPrintChannel {"action":"jobs","payload":[]})",
      "message C [1,2]",
      R"(message C "last")",
  };
  auto calls = handler->calls();
  // on_connected runs on the connecting task, so its place relative to welcome varies. It is
  // counted separately and then removed before the order is compared.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "connected"), 1);
  std::erase(calls, "connected");
  expected.erase(expected.begin());
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Action Cable welcomed"));
  // Four, because the two confirms that name no channel are logged too.
  EXPECT_EQ(logs.count("Channel subscription confirmed"), 4u);
  EXPECT_EQ(logs.count("Error handling message: "), 1u) << logs.text();
  EXPECT_TRUE(logs.contains(log::Level::Error, "Error handling message: [json.exception.parse_error"));
  // Disconnect frames reach the handler but do not close the connection.
  EXPECT_TRUE(rt.run(client.is_connected()));
}

// A channel message nested 100,000 deep (about 200 KB) would be copied and written out one stack
// frame per level: it is refused as a malformed frame, and the connection goes on.
TEST(ActionCableClient, DeeplyNestedFramesAreRefusedAndTheNextOneIsHandled) {
  CableServer server;
  Runtime rt;
  testing::LogCapture logs;
  auto handler = std::make_shared<Recorder>();
  ActionCableClient client(server.url("/cable"), handler);
  ASSERT_TRUE(connect(rt, client));
  ASSERT_TRUE(handler->wait_for("welcome"));
  const std::string identifier = R"("identifier":"{\"channel\":\"C\"}")";
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "1" + std::string(depth, '}');
  };
  // The deep nesting sits inside the identifier, so it only shows up when that string is parsed as
  // JSON.
  std::string deep_identifier = R"({"channel":"C","x":)" + arrays(100'000) + "}";
  std::string escaped;
  // Escapes the quotes so the deep identifier can be embedded in a JSON string value.
  for (char c : deep_identifier) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  // This frame and the next nest 100,000 levels (arrays, then objects). These two are the frames
  // counted by the error check below.
  server.send_text("{" + identifier + R"(,"message":)" + arrays(100'000) + "}");
  server.send_text("{" + identifier + R"(,"message":)" + objects(100'000) + "}");
  // The confirm with the deep identifier is logged as confirmed but names no channel. The message
  // after it produces neither a call nor an error log.
  server.send_text(R"({"type":"confirm_subscription","identifier":")" + escaped + R"("})");
  server.send_text(R"({"identifier":")" + escaped + R"(","message":1})");
  // The deepest the bound lets through: the frame's object and 511 levels of message.
  server.send_text("{" + identifier + R"(,"message":)" + arrays(511) + "}");
  server.send_text("{" + identifier + R"(,"message":"after"})");
  ASSERT_TRUE(handler->wait_for(R"(message C "after")")) << logs.text().substr(0, 2000);
  EXPECT_EQ(handler->count("message C " + arrays(511)), 1u);
  EXPECT_EQ(logs.count("Error handling message: JSON nests deeper than 512 levels (at byte "), 2u);
  EXPECT_EQ(logs.count("Channel subscription confirmed"), 1u) << "a too deep identifier names no channel";
  // Four calls mean that none of the deep frames reached the handler.
  EXPECT_EQ(handler->calls().size(), 4u) << "connected, welcome, the 511 levels, after";
  EXPECT_TRUE(rt.run(client.is_connected()));
}

TEST(ActionCableClient, EndOfConnectionCallsOnDisconnectedOnceAndEmptiesTheSlot) {
  struct Case {
    std::string name;
    std::function<void(CableServer&)> end;
    std::string log_line;
  } cases[] = {
      {"close frame", [](CableServer& s) { s.close(1000); }, "WebSocket closed"},
      {"TCP dropped", [](CableServer& s) { s.drop(); }, "WebSocket error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CableServer server;
    Runtime rt;
    testing::LogCapture logs;
    auto handler = std::make_shared<Recorder>();
    ActionCableClient client(server.url("/cable"), handler);
    // The copy shares the sender slot, so its is_connected and sends reflect the original's
    // connection.
    ActionCableClient copy = client;
    // Sent before connect: it succeeds without being queued, and the server's empty log below
    // confirms that.
    ASSERT_TRUE(rt.run(copy.send(subscribe_frame("Before"))));  // not connected: nothing sent
    ASSERT_TRUE(connect(rt, client));
    ASSERT_TRUE(handler->wait_for("welcome"));
    c.end(server);
    ASSERT_TRUE(handler->wait_for("disconnected"));
    ASSERT_TRUE(logs.wait_for(c.log_line));
    // The slot is emptied once the end has been handled: nothing of the session is left to run.
    EXPECT_TRUE(zembrit::testing::eventually([&] { return !rt.run(copy.is_connected()); }));
    EXPECT_EQ(handler->count("disconnected"), 1u);
    // After the end, sending behaves as if never connected: it succeeds and nothing reaches
    // connection 0.
    EXPECT_TRUE(rt.run(copy.subscribe("After")));  // succeeds, sends nothing
    EXPECT_TRUE(server.received(0).empty());
  }
}

TEST(ActionCableClient, RefusedUpgradeAndStalledServerFailTheConnect) {
  {
    // The server answers the upgrade with 401 instead of switching protocols.
    CableServer server({.reject_status = 401});
    Runtime rt;
    ActionCableClient client(server.url("/cable"), std::make_shared<Recorder>());
    auto connected = connect(rt, client, {{"Authorization", "Bearer old"}});
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message, "HTTP error: 401 Unauthorized");
    // connect fails before the slot is filled, so the client never counts as connected.
    EXPECT_FALSE(rt.run(client.is_connected()));
  }
  {
    CableServer server({.stall_handshake = true});
    Runtime rt;
    auto handler = std::make_shared<Recorder>();
    // The server never answers the handshake, so the 300 ms connect timeout must end connect well
    // within 5 seconds.
    ActionCableClient client(server.url("/cable"), handler, {.connect_timeout = 300ms});
    const auto start = std::chrono::steady_clock::now();
    auto connected = connect(rt, client);
    ASSERT_FALSE(connected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_NE(connected.error().message.find("timeout"), std::string::npos) << connected.error().message;
    // on_connected is called only after a successful connect, so the handler saw nothing.
    EXPECT_TRUE(handler->calls().empty());
  }
  {
    Runtime rt;
    // Nothing listens on this port, so the TCP connect is refused outright.
    const int port = testing::free_tcp_port();
    ActionCableClient client("http://127.0.0.1:" + std::to_string(port) + "/cable", std::make_shared<Recorder>());
    auto connected = connect(rt, client);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message, "Connection refused");
  }
}

TEST(ActionCableClient, SilentPeerAndOversizedMessageEndTheConnection) {
  {
    CableServer server;
    Runtime rt;
    testing::LogCapture logs;
    auto handler = std::make_shared<Recorder>();
    // A ping goes out after half the idle timeout of silence; the pong must be back within the
    // other half. The timeout leaves a loaded machine a second for that.
    ActionCableClient client(server.url("/cable"), handler, {.idle_timeout = 2s});
    ASSERT_TRUE(connect(rt, client));
    ASSERT_TRUE(handler->wait_for("welcome"));
    // Keep-alive pings keep an answering peer alive past the idle timeout: three answered pings
    // span at least one and a half idle timeouts.
    ASSERT_TRUE(server.wait_for_pings(0, 3));
    EXPECT_EQ(handler->count("disconnected"), 0u);
    EXPECT_TRUE(rt.run(client.is_connected()));
    // The server stops answering pings, so the next unanswered ping must end the connection with
    // an error.
    server.freeze();
    ASSERT_TRUE(handler->wait_for("disconnected", 30s));
    EXPECT_TRUE(logs.contains(log::Level::Error, "WebSocket error: ")) << logs.text();
    // The slot is emptied right after on_disconnected returns.
    EXPECT_TRUE(zembrit::testing::eventually([&] { return !rt.run(client.is_connected()); }));
  }
  {
    CableServer server;
    Runtime rt;
    testing::LogCapture logs;
    auto handler = std::make_shared<Recorder>();
    // Incoming messages are limited to 1024 bytes. The 2000-character message below exceeds that,
    // while the small one before it passes.
    ActionCableClient client(server.url("/cable"), handler, {.max_message_size = 1024});
    ASSERT_TRUE(connect(rt, client));
    server.send_text(R"({"identifier":"{\"channel\":\"C\"}","message":"small"})");
    server.send_text(R"({"identifier":"{\"channel\":\"C\"}","message":")" + std::string(2000, 'x') + R"("})");
    ASSERT_TRUE(handler->wait_for("disconnected"));
    EXPECT_EQ(handler->count(R"(message C "small")"), 1u);
    EXPECT_TRUE(logs.contains(log::Level::Error,
                              "WebSocket error: message too big: the server sent a message of more than 1024 bytes"))
        << logs.text();
  }
}

// Points the certificate file at the test CA and the certificate directory at a path that does not
// exist, so only that CA is trusted. TearDown removes both variables so later tests do not inherit
// them.
class TlsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = testing::make_test_pki(dir_.path());
    setenv("SSL_CERT_FILE", pki_.ca_cert.c_str(), 1);
    setenv("SSL_CERT_DIR", (dir_.path() / "no-such-dir").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  testing::TempDir dir_;
  testing::TestPki pki_;
};

TEST_F(TlsClient, HttpsConnectsOverVerifiedTlsWithServerName) {
  CableServer server({.tls = true, .cert_chain = pki_.server_cert, .private_key = pki_.server_key});
  Runtime rt;
  auto handler = std::make_shared<Recorder>();
  ActionCableClient client(server.url("/cable"), handler);
  // The URL names localhost, so the TLS handshake must send that name and the certificate must
  // match it.
  ASSERT_EQ(server.url("/cable").rfind("https://localhost:", 0), 0u);
  auto connected = connect(rt, client, {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(connected) << connected.error().message;
  ASSERT_TRUE(server.wait_for_connections(1));
  EXPECT_EQ(server.handshake(0).server_name, "localhost");
  // The Host header keeps the non-default port over TLS too.
  EXPECT_EQ(server.handshake(0).header("Host"), "localhost:" + std::to_string(server.port()));
  ASSERT_TRUE(rt.run(client.subscribe("CloudPrintChannel")));
  EXPECT_TRUE(handler->wait_for("confirmed CloudPrintChannel"));

  // An IP address is checked against the certificate's IP entries (and sends no server name).
  ActionCableClient by_ip("https://127.0.0.1:" + std::to_string(server.port()) + "/cable", std::make_shared<Recorder>());
  ASSERT_TRUE(connect(rt, by_ip));
  ASSERT_TRUE(server.wait_for_connections(2));
  EXPECT_FALSE(server.handshake(1).server_name);
}

TEST_F(TlsClient, WrongNameOrUnknownCaFailsToConnect) {
  // other_name is issued for "other.example", so it cannot match localhost. unknown_ca is built in
  // a separate folder with its own CA.
  auto other_name = testing::make_test_pki(dir_.path(), {"other.example"}, "other-");
  auto unknown_ca = testing::make_test_pki(dir_.path() / "unknown");  // its CA is not trusted
  struct Case {
    std::string name;
    testing::TestPki pki;
  } cases[] = {{"certificate for another name", other_name}, {"unknown CA", unknown_ca}};
  // The first set's CA signed neither: trust it and the other-name CA only.
  std::string bundle = testing::read_file(pki_.ca_cert) + testing::read_file(other_name.ca_cert);
  testing::write_file(dir_.path() / "bundle.pem", bundle);
  // The bundle trusts the other-name CA, so that case fails only on the name and the unknown-CA
  // case fails on the chain.
  setenv("SSL_CERT_FILE", (dir_.path() / "bundle.pem").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CableServer server({.tls = true, .cert_chain = c.pki.server_cert, .private_key = c.pki.server_key});
    Runtime rt;
    auto handler = std::make_shared<Recorder>();
    ActionCableClient client(server.url("/cable"), handler);
    auto connected = connect(rt, client, {{"Authorization", "Bearer t"}});
    ASSERT_FALSE(connected);
    EXPECT_NE(connected.error().message.find("certificate verify failed"), std::string::npos)
        << connected.error().message;
    // Verification fails during the TLS handshake, so no WebSocket request, and no Authorization
    // header, reaches the server.
    EXPECT_EQ(server.connection_count(), 0u);  // no handshake request (and no token) was sent
    EXPECT_TRUE(handler->calls().empty());
  }
}

}  // namespace
}  // namespace zembrit::actioncable
