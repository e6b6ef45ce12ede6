#pragma once
// One client WebSocket connection (ws or wss), behind a plain interface so that only
// websocket.cpp compiles Beast and TLS.
//
//   auto conn = co_await WebSocketConnection::connect(executor, target, headers, limits);
//   // from tasks spawned on (*conn)->executor(), at most one reader and one writer at a time:
//   auto frame = co_await (*conn)->read();
//   auto sent = co_await (*conn)->write_text("{...}");
//
// The connection answers ping and close frames itself and sends a ping when the peer has been
// silent for half the idle timeout; a peer silent for the whole idle timeout ends the connection
// with a read error. Destroying the object closes the TCP connection (no close frame is sent).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace zembrit::actioncable {

struct WebSocketLimits {
  // Name resolution, TCP connect, TLS and the WebSocket handshake together.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A peer that sends nothing (not even a pong) for this long is taken for dead.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Largest incoming message; a bigger one ends the connection with a read error.
  std::size_t max_message_size = 16 * 1024 * 1024;
};

struct WebSocketTarget {
  bool tls = false;
  std::string host;  // as in the URL (an IPv6 literal keeps its brackets)
  std::uint16_t port = 0;
  std::string resource;  // path and query: "/cable?x=1"
  // The Host header's value: host, plus ":port" when the port is not the scheme's default.
  std::string host_header;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What one read brought.
struct WebSocketFrame {
  enum class Kind {
    Text,    // a text message; `data` holds it
    Binary,  // a binary message; `data` holds it
    Closed,  // the peer's close frame arrived (answered already)
    Error,   // the connection failed; `data` holds the error's text
    Ended,   // the connection was already closed before this read
  };
  Kind kind = Kind::Ended;
  std::string data;
};

class WebSocketConnection {
 public:
  // Opens the connection on a strand of `executor`. Headers are set on the handshake request,
  // replacing a header of the same name. Errors carry the network's, the TLS layer's or the
  // handshake's text ("HTTP error: 401 Unauthorized" for a refused upgrade).
  static boost::asio::awaitable<Result<std::shared_ptr<WebSocketConnection>>> connect(
      boost::asio::any_io_executor executor, WebSocketTarget target, HeaderList headers,
      WebSocketLimits limits);

  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  // The connection's strand: read and write_text run only in tasks on it.
  const boost::asio::any_io_executor& executor() const;

  boost::asio::awaitable<WebSocketFrame> read();
  // Writes one text message whole.
  boost::asio::awaitable<Result<>> write_text(std::string text);

  struct Impl;

 private:
  explicit WebSocketConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Checks a header name (an HTTP token) and value (no control characters but tab) before any
// connection is made. Errors: "invalid HTTP header name", "failed to parse header value".
Result<> check_header(std::string_view name, std::string_view value);

}  // namespace zembrit::actioncable
