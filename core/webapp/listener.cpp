// The listener: binds the service's address, accepts connections and speaks HTTP/1.1 on each,
// turning Beast's messages into the plain request and reply values the router works on. This is
// the only file of the service that includes Beast.

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "async/blocking.h"
#include "async/spawn.h"
#include "log/log.h"
#include "webapp/body_budget.h"
#include "webapp/connection_table.h"
#include "webapp/log_target.h"
#include "webapp/deps.h"
#include "webapp/response_head.h"
#include "webapp/service.h"

namespace zembrit::webapp {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// A request head, a chunk line of a body, or a body's trailer is at most this long.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// What one read of a head or a chunked body takes at most.
constexpr std::size_t kReadBytes = 64 * 1024;
// A body of known length is first given this much room, then doubles as it arrives.
constexpr std::size_t kBodyStep = 16 * 1024;
// A connection's buffer that grew beyond this for a long head is made small again before the
// connection waits for its next request.
constexpr std::size_t kKeptBufferBytes = 16 * 1024;
// The body found no room in the memory bound of the request bodies.
const error_code kNoRoom = make_error_code(boost::system::errc::not_enough_memory);
// A body of a request that Quit answers was still arriving at Quit.
const error_code kQuitting = make_error_code(boost::system::errc::operation_canceled);
// What a request takes of the replies' memory bound before its handler runs: room for the
// handler's reply when it is small, as the answers of the handlers that change something are.
constexpr std::size_t kReplyStep = 16 * 1024;
constexpr std::size_t kListenBacklog = 128;
// After a refusal that leaves a body unread, the rest of it is read and dropped for this long
// before closing, so that the client sees the reply instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
// How long a stopping server waits for its connections' blocking calls to end.
constexpr auto kBlockingCallsAtStop = std::chrono::seconds(5);
constexpr std::size_t kLingerBytes = 4 * kRequestBodyLimit;
// What the wait for the next request on a persistent connection reads at most.
constexpr std::size_t kFirstReadBytes = 4 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The connection went away (as opposed to a request that could not be parsed).
bool connection_gone(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == net::error::operation_aborted ||
         ec == beast::error::timeout;
}

struct Peer {
  std::string address;
  bool loopback = false;
};

HttpRequest plain_head(const http::request_parser<http::string_body>& parser, const Peer& peer) {
  const auto& head = parser.get();
  HttpRequest request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  request.version = head.version();
  for (const auto& field : head)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.peer_address = peer.address;
  // A web page in the user's browser reaches the service from 127.0.0.1 as well; its requests
  // carry Origin and are served as a peer's on the network.
  request.peer_is_loopback = peer.loopback && !request.has_header("origin");
  return request;
}

// The service's first reply, told once to whoever waits for it.
class FirstReply {
 public:
  explicit FirstReply(std::function<void()> told) : told_(std::move(told)) {}
  void tell() {
    std::call_once(once_, [this] { told_(); });
  }

 private:
  std::function<void()> told_;
  std::once_flag once_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<const Router> router, tcp::socket socket,
             std::shared_ptr<ConnectionTable> table, std::shared_ptr<BodyBudget> bodies,
             std::shared_ptr<BodyBudget> replies, const ConnectionLimits& limits)
      : router_(std::move(router)), stream_(std::move(socket)), table_(std::move(table)),
        bodies_(std::move(bodies)), replies_(std::move(replies)), limits_(limits),
        accepted_(std::chrono::steady_clock::now()) {
    error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      peer_.address = remote.address().to_string();
      peer_.loopback = remote.address().is_loopback();
    }
    // Writes are tried at once and wait (with the write limit) only when the socket is full.
    stream_.socket().non_blocking(true, ec);
  }

  const std::string& peer_address() const { return peer_.address; }
  bool peer_is_loopback() const { return peer_.loopback; }
  void set_id(ConnectionTable::Id id) { id_ = id; }
  void set_first_reply(std::shared_ptr<FirstReply> first_reply) { first_reply_ = std::move(first_reply); }

  // For the table: closes the connection on its own executor, if it still exists then.
  std::function<void()> closer() {
    return [weak = weak_from_this(), executor = stream_.get_executor()] {
      net::post(executor, [weak] {
        if (auto self = weak.lock()) self->stream_.close();
      });
    };
  }

  // Before the connection is served (it was refused).
  void close_now() { stream_.close(); }

  net::awaitable<void> run() {
    struct Leave {
      ConnectionTable& table;
      ConnectionTable::Id id;
      ~Leave() { table.remove(id); }
    } leave{*table_, id_};
    bool first = true;
    while (co_await serve_one(first)) first = false;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    // A reply that ends its connection is whole for its client only once the connection is shut
    // down: what waits for the first reply (large loads that would compete for the cores) comes
    // after that.
    if (replied_ && first_reply_) first_reply_->tell();
  }

 private:
  using Parser = http::request_parser<http::string_body>;

  // One request and its reply; false when the connection is to be closed.
  net::awaitable<bool> serve_one(bool first) {
    // A persistent connection waits for the first byte of its next request for the idle limit;
    // the whole request, head and body, then has the request limit (on a new connection, from
    // its accepting on).
    if (!first && buffer_.size() == 0) {
      if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
      stream_.expires_after(limits_.idle_timeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kFirstReadBytes), kTuple);
      if (ec) co_return false;
      buffer_.commit(n);
    }
    deadline_ = (first ? accepted_ : std::chrono::steady_clock::now()) + limits_.request_timeout;
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // The route's limit is set once the head is matched (the parser would otherwise refuse a
    // long Content-Length while still reading the head).
    parser.body_limit(boost::none);
    error_code read_ec = co_await parse(parser, false, nullptr);
    stream_.expires_never();
    // Closed to make room for a new connection while the head was completing.
    if (!read_ec && !table_->set_busy(id_)) co_return false;
    if (read_ec) {
      if (connection_gone(read_ec)) co_return false;
      // A head that does not parse: answer it plainly and close.
      co_await write_reply(status_reply(read_ec == http::error::header_limit ? 431 : 400), 11,
                           false, false);
      co_return false;
    }

    HttpRequest request = plain_head(parser, peer_);
    bool keep_alive = parser.get().keep_alive();
    const bool head_only = request.method == "HEAD";
    const RouteMatch match = router_->match(request.method, request.path);
    std::optional<HttpResponse> reply;
    bool body_read = false;  // read past the parser (see read_sized_body)
    // The memory the body holds while it is read and served, and the reply until it is written
    // (a web page's in the share of the peers on the network).
    BodyBudget::Hold hold = bodies_->hold(request.peer_is_loopback);
    BodyBudget::Hold reply_hold = replies_->hold(request.peer_is_loopback);

    bool quit_while_reading = false;
    if (match.kind == RouteMatch::Kind::Route) {
      const Route& route = *match.route;
      if (route.answered) request.ticket = route.answered->tickets.enter();
      if (route.check_head) {
        if (auto refused = route.check_head(request))
          reply = router_->refuse(match, request, std::move(*refused));
      }
      if (!reply && parser.content_length() && *parser.content_length() > route.body_limit)
        reply = router_->refuse(match, request,
                                text_reply(413, kPlainText, std::string(kBodyLimitText)));
      // Room for the start of the body, or it is refused before anything of it is read.
      if (!reply && !parser.is_done() && !hold.resize(first_body_step(parser)))
        reply = router_->refuse(match, request, status_reply(503));
      if (!reply) {
        parser.body_limit(route.body_limit);
        if (!parser.is_done() && iequals(parser.get()[http::field::expect], "100-continue")) {
          constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          if (!co_await write_all(net::buffer(kContinue.data(), kContinue.size()))) co_return false;
        }
        error_code ec = co_await read_body(parser, request.body, hold, route.answered.get(), body_read);
        stream_.expires_never();
        if (ec == kQuitting) {
          quit_while_reading = true;
          reply = router_->refuse(match, request, route.answered->at_quit());
        } else if (ec == http::error::body_limit) {
          reply = router_->refuse(match, request,
                                  text_reply(413, kPlainText, std::string(kBodyLimitText)));
        } else if (ec == kNoRoom) {
          reply = router_->refuse(match, request, status_reply(503));
        } else if (ec == http::error::header_limit) {
          // A trailer longer than a head may be.
          reply = router_->refuse(match, request, status_reply(400));
        } else if (ec && connection_gone(ec)) {
          co_return false;
        } else if (ec) {
          HttpResponse failed =
              route.body_error
                  ? route.body_error(ec.message())
                  : text_reply(400, kPlainText, "Failed to buffer the request body: " + ec.message());
          reply = router_->refuse(match, request, std::move(failed));
        } else if (!reply_hold.resize(kReplyStep)) {
          // The replies of peers of this kind hold all their memory: the handler does not run.
          reply = router_->refuse(match, request, status_reply(503));
        } else if (!table_->set_serving(id_)) {
          co_return false;  // closed to make room while its body was read
        } else {
          request.reserve_reply = [&reply_hold](std::size_t bytes) {
            return reply_hold.resize(std::max(bytes, reply_hold.held()));
          };
          reply = co_await dispatch(match, std::move(request));
          // A streamed reply keeps the room its handler reserved for its pieces.
          const std::size_t needed =
              reply->stream ? std::max(reply_hold.held(), reply->body.size()) : reply->body.size();
          if (!reply_hold.resize(needed)) {
            // Only a reply larger than kReplyStep can miss its room: the answers of the handlers
            // that change something are smaller.
            log::warn(kTarget, "Refusing a reply of {} bytes to {} {} from {}: the replies in memory are at their bound",
                      reply->body.size(), std::string_view(parser.get().method_string()), route.path,
                      peer_.address);
            reply = Router::with_cors(status_reply(503));
          }
        }
      }
    } else {
      // The routing answers by itself; a body that came along is read and dropped.
      if (!parser.is_done() && match.kind != RouteMatch::Kind::Preflight) {
        error_code ec;
        if (const auto length = parser.content_length()) {
          if (*length <= kRequestBodyLimit) {
            ec = co_await skip_sized_body(static_cast<std::size_t>(*length));
            body_read = !ec;
          }
        } else if (hold.resize(first_body_step(parser))) {
          parser.body_limit(kRequestBodyLimit);
          ec = co_await parse(parser, true, &hold);
        }
        stream_.expires_never();
        if (ec && connection_gone(ec)) co_return false;
        if (ec == http::error::header_limit) reply = Router::with_cors(status_reply(400));
      }
      if (!reply) reply = Router::routing_reply(match);
    }
    // A refusal of a request that Quit answers goes with its ticket as well.
    if (request.ticket && !reply->held_until_sent) reply->held_until_sent = std::move(request.ticket);
    // The body is gone (to the handler, or dropped): so is its share of the memory.
    std::string().swap(request.body);
    std::string().swap(parser.get().body());
    hold.resize(0);

    const bool body_left = !parser.is_done() && !body_read;
    if (body_left) keep_alive = false;
    // A streamed body of HTTP/1.0 ends with the connection.
    if (reply->stream && parser.get().version() == 10) keep_alive = false;
    const bool written = co_await write_reply(std::move(*reply), parser.get().version(), keep_alive, head_only);
    replied_ = true;
    // On a persistent connection the client has the whole reply once it is written.
    if (written && keep_alive && first_reply_) first_reply_->tell();
    if (!written) co_return false;
    if (body_left && !quit_while_reading) co_await linger();
    if (keep_alive) table_->set_idle(id_);
    co_return keep_alive;
  }

  // The body of a matched request, whole or chunked; for a route that Quit answers, only until
  // Quit (kQuitting then).
  net::awaitable<error_code> read_body(Parser& parser, std::string& body, BodyBudget::Hold& hold,
                                       const Route::Answered* answered, bool& body_read) {
    if (parser.is_done()) co_return error_code{};
    if (!answered) co_return co_await read_body_now(parser, body, hold, body_read);
    if (answered->quit.is_cancelled()) {
      // A body that has arrived whole is served (the handler refuses it after Quit); none is
      // waited for.
      const auto length = parser.content_length();
      if (!length || buffer_.size() < *length) co_return kQuitting;
      co_return co_await read_body_now(parser, body, hold, body_read);
    }
    using namespace boost::asio::experimental::awaitable_operators;
    auto racing = read_body_now(parser, body, hold, body_read) || answered->quit.cancelled();
    auto raced = co_await std::move(racing);
    if (raced.index() == 1) co_return kQuitting;
    co_return std::get<0>(raced);
  }

  net::awaitable<error_code> read_body_now(Parser& parser, std::string& body, BodyBudget::Hold& hold,
                                           bool& body_read) {
    error_code ec;
    if (const auto length = parser.content_length()) {
      ec = co_await read_sized_body(static_cast<std::size_t>(*length), body, hold);
      body_read = !ec;
    } else {
      ec = co_await parse(parser, true, &hold);
      if (!ec) body = std::move(parser.get().body());
    }
    co_return ec;
  }

  // What a body takes before its first byte is read.
  static std::size_t first_body_step(const Parser& parser) {
    const auto length = parser.content_length();
    return length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyStep)) : kBodyStep;
  }

  // Feeds the parser from the buffer, reading more within the request limit, until its head is
  // done (`whole`: the whole message, the chunked body in `hold`'s share of the budget). The
  // parser runs here only, not inside a Beast operation, so that what it throws (a trailer field
  // longer than Beast's fields can hold) ends in this connection's task. A head or a trailer
  // longer than kHeaderLimit ends in header_limit.
  net::awaitable<error_code> parse(Parser& parser, bool whole, BodyBudget::Hold* hold) {
    parser.eager(whole);
    const auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
    for (;;) {
      if (done()) co_return error_code{};
      if (buffer_.size() > 0) {
        std::string& body = parser.get().body();
        if (hold && !hold->resize(capacity_after(body, std::min<std::size_t>(buffer_.size(), kHeaderLimit))))
          co_return kNoRoom;
        error_code ec;
        std::size_t used = 0;
        try {
          // At most kHeaderLimit at a time: a chunk line or trailer that is longer is never
          // whole in what the parser sees.
          const auto data = buffer_.data();
          used = parser.put(net::buffer(data.data(), std::min<std::size_t>(data.size(), kHeaderLimit)), ec);
        } catch (const std::length_error&) {
          ec = http::error::header_limit;
        }
        buffer_.consume(used);
        if (hold) hold->resize(body.capacity());
        if (ec && ec != http::error::need_more) co_return ec;
        if (!ec && used > 0) continue;
        // What the buffer holds is not a whole head, chunk line or trailer yet.
        if (buffer_.size() >= kHeaderLimit) co_return http::error::header_limit;
      }
      stream_.expires_at(deadline_);
      const std::size_t room = std::clamp<std::size_t>(buffer_.capacity() - buffer_.size(), 512, kReadBytes);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), kTuple);
      if (ec) co_return ec;
      buffer_.commit(n);
    }
  }

  // The capacity `body` has after `more` bytes are appended to it (std::string doubles).
  static std::size_t capacity_after(const std::string& body, std::size_t more) {
    const std::size_t size = body.size() + more;
    return size <= body.capacity() ? body.capacity() : std::max(size, 2 * body.capacity());
  }

  // A body of known length, read into one string: first what came along with the head, then
  // straight from the socket into the string. The string grows with what has arrived, doubling,
  // or at once to the power of two that holds all that already waits on the socket (never
  // beyond the length), each step within `hold`'s share of the budget (kNoRoom when it does not
  // fit): a length that a client states but does not send holds no memory, and a body that has
  // arrived is not copied from one size to the next.
  net::awaitable<error_code> read_sized_body(std::size_t length, std::string& body,
                                             BodyBudget::Hold& hold) {
    body.clear();
    while (body.size() < length) {
      if (body.size() == body.capacity()) {
        error_code ignored;
        const std::size_t waiting = buffer_.size() > 0 ? 0 : stream_.socket().available(ignored);
        const std::size_t next =
            std::min(length, std::bit_ceil(std::max({kBodyStep, 2 * body.capacity(), body.size() + waiting})));
        if (!hold.resize(std::max(next, 2 * body.capacity()))) {
          std::string().swap(body);
          co_return kNoRoom;
        }
        body.reserve(next);
        hold.resize(body.capacity());
      }
      const std::size_t old = body.size();
      const std::size_t room = std::min(length, body.capacity()) - old;
      if (buffer_.size() > 0) {
        const std::size_t n = std::min(room, buffer_.size());
        body.append(static_cast<const char*>(buffer_.data().data()), n);
        buffer_.consume(n);
        continue;
      }
      body.resize_and_overwrite(old + room, [](char*, std::size_t n) { return n; });
      stream_.expires_at(deadline_);
      auto [ec, n] = co_await stream_.async_read_some(net::buffer(body.data() + old, room), kTuple);
      body.resize(old + n);
      if (ec) {
        std::string().swap(body);  // the part never read holds nothing
        co_return ec;
      }
    }
    co_return error_code{};
  }

  // A body of known length that nobody reads: taken off the connection and dropped, within
  // the request limit.
  net::awaitable<error_code> skip_sized_body(std::size_t length) {
    const std::size_t buffered = std::min(length, buffer_.size());
    buffer_.consume(buffered);
    std::size_t left = length - buffered;
    std::array<char, 16 * 1024> sink;
    while (left > 0) {
      stream_.expires_at(deadline_);
      auto [ec, n] = co_await stream_.async_read_some(
          net::buffer(sink.data(), std::min(left, sink.size())), kTuple);
      if (ec) co_return ec;
      left -= n;
    }
    co_return error_code{};
  }

  net::awaitable<HttpResponse> dispatch(const RouteMatch& match, HttpRequest request) {
    try {
      co_return co_await router_->dispatch(match, std::move(request));
    } catch (const std::exception& e) {
      log::error(kTarget, "Request handler failed: {}", e.what());
    } catch (...) {
      log::error(kTarget, "Request handler failed");
    }
    co_return Router::with_cors(status_reply(500));
  }

  // Writes all of `buffers`: at once as far as the socket takes them, the rest as the client
  // reads, each write taking some bytes within the write limit or the connection is closed.
  template <class Buffers>
  net::awaitable<bool> write_all(const Buffers& buffers) {
    beast::buffers_suffix<Buffers> rest(buffers);
    error_code ec;
    rest.consume(stream_.socket().write_some(rest, ec));
    if (ec && ec != net::error::would_block && ec != net::error::try_again) co_return false;
    while (beast::buffer_bytes(rest) > 0) {
      stream_.expires_after(limits_.write_timeout);
      auto [write_ec, n] = co_await stream_.async_write_some(rest, kTuple);
      if (write_ec) co_return false;
      rest.consume(n);
    }
    stream_.expires_never();
    co_return true;
  }

  net::awaitable<bool> write_reply(HttpResponse reply, unsigned version, bool keep_alive,
                                   bool head_only) {
    if (reply.stream) co_return co_await write_streamed(std::move(reply), version, keep_alive, head_only);
    // Most replies: the head written by hand, then head and body in one gathered write.
    if (!head_only) {
      if (auto head = response_head(reply, version, keep_alive)) {
        const std::array<net::const_buffer, 2> pieces{net::buffer(*head), net::buffer(reply.body)};
        co_return co_await write_all(pieces);
      }
    }
    http::response<http::string_body> res;
    try {
      res.result(reply.status);
      res.version(version == 10 ? 10 : 11);
      for (auto& [name, value] : reply.headers) res.insert(name, value);
      res.keep_alive(keep_alive);
      const std::size_t length = reply.body.size();
      if (head_only) {
        res.content_length(length);
      } else {
        res.body() = std::move(reply.body);
        res.prepare_payload();
      }
    } catch (const std::exception& e) {
      log::error(kTarget, "Failed to build response: {}", e.what());
      res = http::response<http::string_body>{http::status::internal_server_error, 11};
      res.keep_alive(keep_alive);
      res.content_length(0);
    }
    // HEAD: only the head goes out (the serializer would otherwise send the body).
    http::response_serializer<http::string_body> serializer(res);
    if (head_only) serializer.split(true);
    const auto done = [&] { return head_only ? serializer.is_header_done() : serializer.is_done(); };
    while (!done()) {
      stream_.expires_after(limits_.write_timeout);
      auto [ec, n] = co_await http::async_write_some(stream_, serializer, kTuple);
      if (ec) co_return false;
    }
    stream_.expires_never();
    co_return true;
  }

  // A reply whose body goes on with its stream's pieces: the stream is asked for each piece once
  // the one before has been written (chunked; for HTTP/1.0 the body ends with the connection).
  // False when the connection failed or the stream could not finish the body.
  net::awaitable<bool> write_streamed(HttpResponse reply, unsigned version, bool keep_alive, bool head_only) {
    auto head = response_head(reply, version, keep_alive);
    if (!head) {
      log::error(kTarget, "Failed to build response: a streamed reply with headers of its own");
      co_return co_await write_reply(Router::with_cors(status_reply(500)), version, keep_alive, head_only);
    }
    if (head_only) co_return co_await write_all(net::buffer(*head));
    const bool chunked = version != 10;
    std::shared_ptr<BodyStream> stream = std::move(reply.stream);
    std::string piece = std::move(reply.body);
    bool more = true;
    char size_line[24];
    constexpr std::string_view kEnd = "\r\n0\r\n\r\n", kPieceEnd = "\r\n", kLastEmpty = "0\r\n\r\n";
    for (;;) {
      std::size_t size_length = 0;
      if (chunked && !piece.empty())
        size_length = static_cast<std::size_t>(fmt::format_to(size_line, "{:x}\r\n", piece.size()) - size_line);
      std::string_view tail;
      if (chunked) tail = piece.empty() ? (more ? std::string_view() : kLastEmpty) : (more ? kPieceEnd : kEnd);
      const std::array<net::const_buffer, 4> pieces{net::buffer(*head), net::buffer(size_line, size_length),
                                                    net::buffer(piece), net::buffer(tail.data(), tail.size())};
      if (!co_await write_all(pieces)) co_return false;
      if (!more) co_return true;
      head->clear();
      piece.clear();
      Result<bool> next = fail("the reply's stream failed");
      try {
        next = co_await stream->next(piece);
      } catch (const std::exception& e) {
        next = fail(e.what());
      }
      if (!next) {
        log::error(kTarget, "Failed to send a reply to {}: {}", peer_.address, next.error());
        co_return false;
      }
      more = *next;
    }
  }

  // Half-closes, then reads and drops what the client still sends for a short while.
  net::awaitable<void> linger() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    std::size_t dropped = 0;
    std::array<char, 16 * 1024> sink;
    while (dropped < kLingerBytes) {
      auto [ec, n] = co_await stream_.async_read_some(net::buffer(sink), kTuple);
      if (ec) break;
      dropped += n;
    }
    stream_.expires_never();
  }

  std::shared_ptr<const Router> router_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Peer peer_;
  std::shared_ptr<ConnectionTable> table_;
  std::shared_ptr<BodyBudget> bodies_;
  std::shared_ptr<BodyBudget> replies_;
  ConnectionLimits limits_;
  ConnectionTable::Id id_ = 0;
  std::shared_ptr<FirstReply> first_reply_;
  bool replied_ = false;  // a reply was written (or tried)
  const std::chrono::steady_clock::time_point accepted_;
  // When the request being read must be read whole.
  std::chrono::steady_clock::time_point deadline_;
};

// A connection's task. Nothing it throws leaves it: logged once, it ends this connection only.
net::awaitable<void> serve_connection(std::shared_ptr<Connection> connection) {
  try {
    co_await connection->run();
  } catch (const std::exception& e) {
    log::error(kTarget, "Connection from {} failed: {}", connection->peer_address(), e.what());
  } catch (...) {
    log::error(kTarget, "Connection from {} failed", connection->peer_address());
  }
}

// Event loops of their own for the connections, one thread each; stopped and joined when the
// service ends.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      loops_.push_back(std::make_unique<net::io_context>(1));
      guards_.push_back(net::make_work_guard(*loops_.back()));
    }
    for (auto& loop : loops_) threads_.emplace_back([io = loop.get()] { run(*io); });
  }
  ~ConnectionThreads() {
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_) t.join();
    guards_.clear();
    // A connection's blocking call (a catalogue read waiting for its lock, say) refers to its
    // loop and its task until it is done: a loop is destroyed only once its calls are, and one
    // whose call does not end in time is left in place rather than freed under it.
    const auto deadline = std::chrono::steady_clock::now() + kBlockingCallsAtStop;
    for (auto& loop : loops_) {
      if (async::wait_blocking_calls(*loop, deadline)) continue;
      log::error(kTarget, "A connection's blocking call outlasted the server's stop; its loop is left in place");
      (void)loop.release();
    }
    loops_.clear();  // destroys the connections still open
  }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  net::any_io_executor next() { return loops_[next_++ % loops_.size()]->get_executor(); }

 private:
  // The loop, until it is stopped. The connection tasks catch what they throw; should a handler
  // of an operation of theirs throw all the same, that one is logged and the loop goes on with
  // the other connections.
  static void run(net::io_context& io) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        log::error(kTarget, "Connection task failed: {}", e.what());
      } catch (...) {
        log::error(kTarget, "Connection task failed");
      }
    }
  }

  std::vector<std::unique_ptr<net::io_context>> loops_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

bool skip_accept_failure(const error_code& ec) {
  return ec == net::error::connection_refused || ec == net::error::connection_aborted ||
         ec == net::error::connection_reset;
}

}  // namespace

net::awaitable<Result<>> serve(WebappDeps deps, ServeOptions options) {
  auto router = std::make_shared<const Router>(
      build_routes(std::make_shared<const WebappDeps>(std::move(deps)), options));
  const std::string address_text = fmt::format("{}:{}", options.address, options.port);
  log::info(kTarget, "Starting IPP/AirPrint server on {}", address_text);

  auto executor = co_await net::this_coro::executor;
  tcp::acceptor acceptor(executor);
  error_code ec;
  auto address = net::ip::make_address_v4(options.address, ec);
  const tcp::endpoint endpoint(address, options.port);
  // Close-on-exec from the start: a process the program starts (a hook script's child) must not
  // hold the port after the program has ended, nor keep its clients' connections open.
  if (!ec) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      ec = error_code(errno, boost::system::system_category());
    else {
      acceptor.assign(endpoint.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
  }
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) {
    log::error(kTarget, "Failed to bind to address {}: {}", address_text, ec.message());
    co_return failf("Address {} already in use or permission denied", address_text);
  }
  const ConnectionLimits& limits = options.limits;
  auto table = options.connections ? options.connections
                                   : std::make_shared<ConnectionTable>(limits.per_peer, limits.total,
                                                                       limits.loopback);
  auto bodies = options.bodies ? options.bodies
                               : std::make_shared<BodyBudget>(limits.body_memory,
                                                              limits.remote_body_memory);
  auto replies = options.replies ? options.replies
                                 : std::make_shared<BodyBudget>(limits.reply_memory,
                                                                limits.remote_reply_memory);
  std::optional<ConnectionThreads> threads;
  if (options.threads > 0) threads.emplace(options.threads);
  auto first_reply = options.on_first_reply ? std::make_shared<FirstReply>(std::move(options.on_first_reply)) : nullptr;
  if (options.on_listening) options.on_listening(acceptor.local_endpoint().port());

  for (;;) {
    tcp::socket socket(threads ? threads->next() : net::any_io_executor(net::make_strand(executor)));
    auto [accept_ec] = co_await acceptor.async_accept(socket, kTuple);
    if (accept_ec == net::error::operation_aborted) co_return fail("The web server was stopped");
    if (accept_ec) {
      if (skip_accept_failure(accept_ec)) continue;
      net::steady_timer pause(executor, std::chrono::seconds(1));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // Asio accepts without SOCK_CLOEXEC: set it at once.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    error_code local_ec;
    socket.local_endpoint(local_ec);
    if (local_ec) {
      log::error(kTarget, "Failed to start web server: {}", local_ec.message());
      co_return fail(local_ec.message());
    }
    // A reply goes out in more than one write when it is larger than the serializer's chunk:
    // with Nagle's algorithm the last piece then waits for the client's delayed ACK (about
    // 40 ms a reply on keep-alive connections, measured with IPP clients).
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto strand = socket.get_executor();
    std::shared_ptr<Connection> connection;
    try {
      connection = std::make_shared<Connection>(router, std::move(socket), table, bodies, replies, limits);
      auto id = table->admit(connection->peer_address(), connection->peer_is_loopback(),
                             connection->closer());
      if (!id) {
        // Every connection that could make room is busy with a request.
        connection->close_now();
        continue;
      }
      connection->set_id(*id);
      connection->set_first_reply(first_reply);
    } catch (const std::exception& e) {
      // This connection only (its socket closes with it); accepting goes on.
      log::error(kTarget, "Failed to accept a connection: {}", e.what());
      continue;
    }
    // On the socket's strand, where the table's closer posts too.
    async::spawn_on(strand, serve_connection(std::move(connection)), net::detached);
  }
}

}  // namespace zembrit::webapp
