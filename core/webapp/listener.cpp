// The listener: binds the service's address, accepts connections and speaks HTTP/1.1 on each,
// turning Beast's messages into the plain request and reply values the router works on. This is
// the only file of the service that includes Beast.

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/log.h"
#include "webapp/connection_table.h"
#include "webapp/log_target.h"
#include "webapp/parts.h"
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
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kListenBacklog = 128;
// After a refusal that leaves a body unread, the rest of it is read and dropped for this long
// before closing, so that the client sees the reply instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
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
  request.peer_is_loopback = peer.loopback;
  return request;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<const Router> router, tcp::socket socket,
             std::shared_ptr<ConnectionTable> table, const ConnectionLimits& limits)
      : router_(std::move(router)), stream_(std::move(socket)), table_(std::move(table)),
        limits_(limits) {
    error_code ec;
    auto remote = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      peer_.address = remote.address().to_string();
      peer_.loopback = remote.address().is_loopback();
    }
  }

  const std::string& peer_address() const { return peer_.address; }
  void set_id(ConnectionTable::Id id) { id_ = id; }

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
  }

 private:
  // One request and its reply; false when the connection is to be closed.
  net::awaitable<bool> serve_one(bool first) {
    // A persistent connection waits for the first byte of its next request for the idle limit;
    // the whole head then has the head limit (on a new connection, from its accepting on).
    if (!first && buffer_.size() == 0) {
      stream_.expires_after(limits_.idle_timeout);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kFirstReadBytes), kTuple);
      if (ec) co_return false;
      buffer_.commit(n);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The route's limit is set once the head is matched (the parser would otherwise refuse a
    // long Content-Length while still reading the head).
    parser.body_limit(boost::none);
    // Mostly the whole head came with the first read: parsed from the buffer at once, without
    // a read operation that would find it there.
    error_code read_ec = buffered_head(parser);
    if (read_ec == http::error::need_more) {
      stream_.expires_after(limits_.head_timeout);
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kTuple);
      read_ec = ec;
    }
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

    if (match.kind == RouteMatch::Kind::Route) {
      const Route& route = *match.route;
      if (route.check_head) {
        if (auto refused = route.check_head(request))
          reply = router_->refuse(match, request, std::move(*refused));
      }
      if (!reply && parser.content_length() && *parser.content_length() > route.body_limit)
        reply = router_->refuse(match, request,
                                text_reply(413, kPlainText, std::string(kBodyLimitText)));
      if (!reply) {
        parser.body_limit(route.body_limit);
        if (!parser.is_done() && iequals(parser.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, request.version};
          auto [ec, n] = co_await http::async_write(stream_, go_on, kTuple);
          if (ec) co_return false;
        }
        error_code ec;
        if (const auto length = parser.content_length(); length && !parser.is_done()) {
          ec = co_await read_sized_body(static_cast<std::size_t>(*length), request.body);
          body_read = !ec;
        } else {
          auto [read_ec, n] = co_await http::async_read(stream_, buffer_, parser, kTuple);
          ec = read_ec;
          if (!ec) request.body = std::move(parser.get().body());
        }
        if (ec == http::error::body_limit) {
          reply = router_->refuse(match, request,
                                  text_reply(413, kPlainText, std::string(kBodyLimitText)));
        } else if (ec && connection_gone(ec)) {
          co_return false;
        } else if (ec) {
          HttpResponse failed =
              route.body_error
                  ? route.body_error(ec.message())
                  : text_reply(400, kPlainText, "Failed to buffer the request body: " + ec.message());
          reply = router_->refuse(match, request, std::move(failed));
        } else {
          reply = co_await dispatch(match, std::move(request));
        }
      }
    } else {
      // The routing answers by itself; a body that came along is read and dropped.
      if (!parser.is_done() && match.kind != RouteMatch::Kind::Preflight) {
        parser.body_limit(kRequestBodyLimit);
        auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, kTuple);
        if (ec && connection_gone(ec)) co_return false;
      }
      reply = Router::routing_reply(match);
    }

    const bool body_left = !parser.is_done() && !body_read;
    if (body_left) keep_alive = false;
    if (!co_await write_reply(std::move(*reply), parser.get().version(), keep_alive, head_only))
      co_return false;
    if (body_left) co_await linger();
    if (keep_alive) table_->set_idle(id_);
    co_return keep_alive;
  }

  // A body of known length, read into one string of that size: first what came along with the
  // head, then straight from the socket into the rest of the string. (Through the parser, each
  // read would be the size of the connection's buffer, and every byte copied once more.)
  net::awaitable<error_code> read_sized_body(std::size_t length, std::string& body) {
    const std::size_t buffered = std::min(length, buffer_.size());
    body.resize_and_overwrite(length, [&](char* out, std::size_t) {
      net::buffer_copy(net::buffer(out, buffered), buffer_.data());
      return length;
    });
    buffer_.consume(buffered);
    if (buffered == length) co_return error_code{};
    // Each read takes all the rest it can (asio's own conditions stop every read at 64 KiB).
    const auto whole_rest = [](const error_code& ec, std::size_t) -> std::size_t {
      return ec ? 0 : std::numeric_limits<std::size_t>::max();
    };
    auto [ec, n] = co_await net::async_read(
        stream_, net::buffer(body.data() + buffered, length - buffered), whole_rest, kTuple);
    if (ec) body.clear();  // the part never read holds nothing
    co_return ec;
  }

  // Parses what the buffer holds of a head; need_more when that is not a whole head yet.
  error_code buffered_head(http::request_parser<http::string_body>& parser) {
    if (buffer_.size() == 0) return http::error::need_more;
    error_code ec;
    buffer_.consume(parser.put(buffer_.data(), ec));
    if (!ec && !parser.is_header_done()) ec = http::error::need_more;
    return ec;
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

  net::awaitable<bool> write_reply(HttpResponse reply, unsigned version, bool keep_alive,
                                   bool head_only) {
    // Most replies: the head written by hand, then head and body in one gathered write.
    if (!head_only) {
      if (auto head = response_head(reply, version, keep_alive)) {
        const std::array<net::const_buffer, 2> pieces{net::buffer(*head), net::buffer(reply.body)};
        auto [ec, n] = co_await net::async_write(stream_.socket(), pieces, kTuple);
        co_return !ec;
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
    if (head_only) {
      // Only the head goes out: the serializer would otherwise send the body.
      http::response_serializer<http::string_body> serializer(res);
      auto [ec, n] = co_await http::async_write_header(stream_, serializer, kTuple);
      co_return !ec;
    }
    auto [ec, n] = co_await http::async_write(stream_, res, kTuple);
    co_return !ec;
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
  ConnectionLimits limits_;
  ConnectionTable::Id id_ = 0;
};

net::awaitable<void> serve_connection(std::shared_ptr<Connection> connection) {
  co_await connection->run();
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
    for (auto& loop : loops_) threads_.emplace_back([io = loop.get()] { io->run(); });
  }
  ~ConnectionThreads() {
    for (auto& loop : loops_) loop->stop();
    for (auto& t : threads_) t.join();
    guards_.clear();
    loops_.clear();  // destroys the connections still open
  }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  net::any_io_executor next() { return loops_[next_++ % loops_.size()]->get_executor(); }

 private:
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

net::awaitable<Result<>> serve(WebappParts parts, ServeOptions options) {
  auto router = std::make_shared<const Router>(
      build_routes(std::make_shared<const WebappParts>(std::move(parts)), options));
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
  auto table = options.connections ? options.connections
                                   : std::make_shared<ConnectionTable>(options.limits.per_peer, options.limits.total);
  std::optional<ConnectionThreads> threads;
  if (options.threads > 0) threads.emplace(options.threads);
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
    auto connection = std::make_shared<Connection>(router, std::move(socket), table, options.limits);
    auto id = table->admit(connection->peer_address(), connection->closer());
    if (!id) {
      // Every connection that could make room is busy with a request.
      connection->close_now();
      continue;
    }
    connection->set_id(*id);
    net::co_spawn(strand, serve_connection(std::move(connection)), net::detached);
  }
}

}  // namespace zembrit::webapp
