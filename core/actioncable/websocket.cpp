/*
 * Opens a client WebSocket over TCP or TLS and reads and writes whole messages on it, keeping
 * Beast's stream types behind WebSocketConnection::Impl. connect makes a strand and resolves and
 * connects under one deadline shared by every step. It does the TLS handshake when the target asks
 * for it, then the WebSocket upgrade, whose timeouts, message limit and headers the handshake
 * helper applies. StreamImpl, one template for both stream types, then reads with its own size
 * check and writes whole text messages, all on the strand.
 */
#include "actioncable/websocket.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "actioncable/tls_client.h"

namespace zembrit::actioncable {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Results come back as tuples holding the error code instead of as thrown exceptions, so each
// failure can become a Result error.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string strip_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// These are the token characters of HTTP: letters, digits and the listed symbols. A space or a
// colon is therefore refused in a header name.
bool is_tchar(unsigned char c) {
  if (std::isalnum(c)) return true;
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

Result<> check_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); }))
    return fail("invalid HTTP header name");
  // CR and LF are among the refused bytes, so a value cannot end its header line and start another
  // one. Tab and bytes from 0x80 up pass.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("failed to parse header value");
  return {};
}

// Virtual, so that the connection holds one type for both plain and TLS streams. strand is the
// executor that every read and write is to run on.
struct WebSocketConnection::Impl {
  explicit Impl(asio::any_io_executor strand_executor) : strand(std::move(strand_executor)) {}
  virtual ~Impl() = default;
  virtual asio::awaitable<WebSocketFrame> read() = 0;
  virtual asio::awaitable<Result<>> write_text(std::string text) = 0;
  asio::any_io_executor strand;
  // Whatever the stream relies on (the TLS context); destroyed after the stream.
  std::shared_ptr<void> keep_alive;
};

namespace {

template <class Stream>
struct StreamImpl final : WebSocketConnection::Impl {
  template <class... Args>
  explicit StreamImpl(asio::any_io_executor strand_executor, Args&&... args)
      : Impl(strand_executor), ws(std::forward<Args>(args)...) {}

  asio::awaitable<WebSocketFrame> read() override {
    // Once a read has met the close or an error and the stream is no longer open, later reads
    // answer Ended without touching the stream.
    if (!ws.is_open() && ended) co_return WebSocketFrame{WebSocketFrame::Kind::Ended, {}};
    // The message limit is checked here rather than by the WebSocket layer, whose refusal ends in
    // a close handshake whose own failure (over TLS, "application data after close notify")
    // would be all that is reported.
    if (!limit) {
      // On the first read, the limit that the handshake set is saved and Beast's own limit is
      // turned off (0 means none). Oversized messages then reach the check below instead of
      // Beast's refusal.
      limit = ws.read_message_max();
      ws.read_message_max(0);
    }
    buffer.clear();
    do {
      // Each read asks for at most one byte more than the room left under the limit, capped at
      // kReadChunk. With a limit of 100, an empty buffer asks for 101 bytes, and a buffer holding
      // 100 asks for 1, which is enough to cross the limit and be caught without buffering much
      // beyond it.
      auto [ec, n] = co_await ws.async_read_some(buffer, std::min<std::size_t>(*limit + 1 - std::min(buffer.size(), *limit), kReadChunk), kNoThrow);
      (void)n;
      if (ec == websocket::error::closed) {
        ended = true;
        co_return WebSocketFrame{WebSocketFrame::Kind::Closed, {}};
      }
      if (ec) {
        ended = true;
        co_return WebSocketFrame{WebSocketFrame::Kind::Error, ec.message()};
      }
      if (buffer.size() > *limit) {
        ended = true;
        co_return WebSocketFrame{WebSocketFrame::Kind::Error,
                                 fmt::format("message too big: the server sent a message of more than {} bytes, the limit",
                                             *limit)};
      }
    } while (!ws.is_message_done());
    // got_text gives the type of the message just completed, so binary messages are passed on as
    // well, not dropped.
    WebSocketFrame frame{ws.got_text() ? WebSocketFrame::Kind::Text : WebSocketFrame::Kind::Binary,
                         beast::buffers_to_string(buffer.data())};
    co_return frame;
  }

  asio::awaitable<Result<>> write_text(std::string text) override {
    // This sets the text type for this write and later ones. Since handshake turned auto_fragment
    // off, the message goes out as a single frame.
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), kNoThrow);
    (void)n;
    if (ec) co_return fail(ec.message());
    co_return Result<>{};
  }

  static constexpr std::size_t kReadChunk = 64 * 1024;
  Stream ws;
  beast::flat_buffer buffer;
  bool ended = false;
  std::optional<std::size_t> limit;  // the largest message taken, from the handshake's setting
};

using PlainImpl = StreamImpl<websocket::stream<beast::tcp_stream>>;
using TlsImpl = StreamImpl<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;

template <class Ws>
asio::awaitable<Result<>> handshake(Ws& ws, const WebSocketTarget& target, const HeaderList& headers,
                                    const WebSocketLimits& limits,
                                    std::chrono::steady_clock::time_point deadline) {
  // Beast's WebSocket timeouts take over from the tcp_stream's own, which is switched off here.
  // The deadline still bounds the upgrade through handshake_timeout.
  beast::get_lowest_layer(ws).expires_never();
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  websocket::stream_base::timeout timeouts{};
  // A deadline already past gives a negative remaining time. The 1 ms floor makes the handshake
  // time out at once rather than be given zero or a negative duration.
  timeouts.handshake_timeout = std::max(remaining, std::chrono::milliseconds(1));
  timeouts.idle_timeout = limits.idle_timeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(limits.max_message_size);
  ws.auto_fragment(false);
  // The decorator holds its own copy of the list. set replaces any header of the same name that
  // the request would otherwise carry.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, target.host_header, target.resource, kNoThrow);
  if (ec == websocket::error::upgrade_declined) {
    co_return failf("HTTP error: {} {}", response.result_int(), std::string(response.reason()));
  }
  if (ec) co_return fail(ec.message());
  co_return Result<>{};
}

// Connects the TCP layer, bounded by `deadline` (name resolution included).
asio::awaitable<Result<>> connect_tcp(beast::tcp_stream& stream, const WebSocketTarget& target,
                                      std::chrono::steady_clock::time_point deadline) {
  auto executor = stream.get_executor();
  // The resolver has no timeout of its own, so the timer cancels it at the deadline. The resolver
  // and the flag are held by shared pointers so the timer's handler keeps them alive while it is
  // pending.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);
  auto timed_out = std::make_shared<bool>(false);
  timer.async_wait([resolver, timed_out](error_code ec) {
    if (ec) return;
    *timed_out = true;
    resolver->cancel();
  });
  const std::string host = strip_brackets(target.host);
  const std::string port = std::to_string(target.port);
  auto [ec, endpoints] = co_await resolver->async_resolve(host, port, kNoThrow);
  // Cancelling the timer makes a pending handler run with an error and return early. Only a timer
  // that really fired sets timed_out, and only that turns the failure into a timeout error.
  timer.cancel();
  if (*timed_out) co_return fail(beast::error_code(beast::error::timeout).message());
  if (ec) co_return fail(ec.message());
  // The same deadline carries over to the connect, so time spent resolving shortens the time left
  // to connect.
  stream.expires_at(deadline);
  auto [connect_ec, endpoint] = co_await stream.async_connect(endpoints, kNoThrow);
  (void)endpoint;
  if (connect_ec) co_return fail(connect_ec.message());
  co_return Result<>{};
}

}  // namespace

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConnection::~WebSocketConnection() = default;

const asio::any_io_executor& WebSocketConnection::executor() const { return impl_->strand; }

asio::awaitable<WebSocketFrame> WebSocketConnection::read() { return impl_->read(); }

asio::awaitable<Result<>> WebSocketConnection::write_text(std::string text) {
  return impl_->write_text(std::move(text));
}

asio::awaitable<Result<std::shared_ptr<WebSocketConnection>>> WebSocketConnection::connect(
    asio::any_io_executor executor, WebSocketTarget target, HeaderList headers, WebSocketLimits limits) {
  auto strand = asio::make_strand(executor);
  // Run every step on the connection's strand; the caller's task resumes there too, which is
  // harmless for it.
  co_await asio::post(strand, asio::use_awaitable);
  const auto deadline = std::chrono::steady_clock::now() + limits.connect_timeout;

  if (!target.tls) {
    // The strand is passed twice: once to Impl and once forwarded to build the stream, so the
    // socket's own operations run on it too.
    auto impl = std::make_unique<PlainImpl>(strand, strand);
    ZEMBRIT_CO_TRY(co_await connect_tcp(beast::get_lowest_layer(impl->ws), target, deadline));
    ZEMBRIT_CO_TRY(co_await handshake(impl->ws, target, headers, limits, deadline));
    co_return std::shared_ptr<WebSocketConnection>(new WebSocketConnection(std::move(impl)));
  }

  ZEMBRIT_CO_TRY_ASSIGN(auto context, tls::client_context());
  auto impl = std::make_unique<TlsImpl>(strand, strand, *context);
  // keep_alive belongs to the base Impl, whose members are destroyed after StreamImpl's ws, so the
  // context outlives the SSL stream built on it.
  impl->keep_alive = context;
  // The name checks are set on the SSL object before connecting, so a host that cannot be set up
  // fails without any network traffic.
  ZEMBRIT_CO_TRY(tls::expect_server(impl->ws.next_layer().native_handle(), target.host));
  ZEMBRIT_CO_TRY(co_await connect_tcp(beast::get_lowest_layer(impl->ws), target, deadline));
  // The TLS handshake is bounded by the same deadline through the tcp_stream's expiry. handshake
  // then switches that expiry off and uses its own timeout option.
  beast::get_lowest_layer(impl->ws).expires_at(deadline);
  auto [tls_ec] = co_await impl->ws.next_layer().async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (tls_ec) co_return fail(tls_ec.message());
  ZEMBRIT_CO_TRY(co_await handshake(impl->ws, target, headers, limits, deadline));
  co_return std::shared_ptr<WebSocketConnection>(new WebSocketConnection(std::move(impl)));
}

}  // namespace zembrit::actioncable
