/*
 * Runs a loopback WebSocket server for tests on an io_context driven by one thread of its own.
 * accept_loop makes a Session per TCP connection. serve reads the HTTP upgrade, publishes a Record
 * in the shared State, and then stalls, refuses, or accepts and reads frames while write_loop
 * sends queued commands. Test-thread calls reach a session only through Record::post, which posts
 * to the session's executor, so the queue and the session flags are touched on the server thread.
 * Record and State fields are shared under State::mutex, and each change notifies `changed` for
 * the wait_for_* methods.
 */
#include "tests/support/cable/cable_server.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

namespace zembrit::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Completion token that hands the error code back as the first tuple element instead of throwing,
// so every await checks the code itself.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// `code` is read only by Close.
struct Command {
  enum class Kind { Text, Binary, Ping, Close, Drop, Freeze } kind;
  std::string data;
  std::uint16_t code = 1000;
};

// ASCII case-insensitive comparison for header names; strings of different length are never equal.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::optional<std::string> CableServer::Handshake::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

// Per-connection data shared by a session on the server thread and the test thread; it is read and
// changed under State::mutex and lives in State::records after its session ends. `post` stays
// empty for a stalled handshake, so post_command refuses such a connection.
struct Record {
  CableServer::Handshake handshake;
  std::vector<std::string> received;
  std::size_t binary = 0;
  std::size_t pings = 0;  // WebSocket ping frames from the client
  bool ended = false;
  std::function<void(Command)> post;  // runs the command on the server's thread
  std::shared_ptr<void> keep;         // a stalled or frozen session, held until the server stops
  // The descriptor taken out of the socket by a freeze, or -1; the destructor closes it.
  int frozen_fd = -1;
};

struct CableServer::State {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::shared_ptr<Record>> records;
  // Subscriptions rejected so far over all connections, compared with
  // Options::reject_subscriptions.
  int rejected = 0;

  // The handshake is moved in before the record is published under the lock, and the notify wakes
  // wait_for_connections. The record's index is its arrival order.
  std::shared_ptr<Record> add_record(CableServer::Handshake handshake, std::function<void(Command)> post = {}) {
    auto record = std::make_shared<Record>();
    record->handshake = std::move(handshake);
    record->post = std::move(post);
    std::lock_guard lock(mutex);
    records.push_back(record);
    changed.notify_all();
    return record;
  }
  // Every change a wait_for_* predicate reads must go through here, or waiters sleep until their
  // timeout.
  template <class F>
  void update(F&& f) {
    std::lock_guard lock(mutex);
    f();
    changed.notify_all();
  }
  // An empty index picks the latest connection: with 3 records, nullopt gives index 2 and 3
  // throws. An empty list also throws.
  std::shared_ptr<Record> record(std::optional<std::size_t> index) const {
    std::lock_guard lock(mutex);
    if (records.empty()) throw std::logic_error("CableServer: no connection yet");
    std::size_t i = index.value_or(records.size() - 1);
    if (i >= records.size()) throw std::logic_error("CableServer: no such connection");
    return records[i];
  }
};

namespace {

// One connection over a plain or TLS WebSocket stream. Its coroutines hold shared_from_this, so
// the session lives while either loop is suspended.
template <class Ws>
struct Session : std::enable_shared_from_this<Session<Ws>> {
  template <class... Args>
  explicit Session(std::shared_ptr<CableServer::State> s, Args&&... args)
      : state(std::move(s)), ws(std::forward<Args>(args)...), signal(ws.get_executor()) {}

  std::shared_ptr<CableServer::State> state;
  Ws ws;
  // Used only as a wakeup. write_loop waits with an infinite expiry, and cancel() ends that wait.
  asio::steady_timer signal;
  std::deque<Command> queue;
  std::shared_ptr<Record> record;
  bool frozen = false;
  bool stopped = false;
  bool welcomed = false;  // a welcome frame has gone out on this connection

  // Stops write_loop by setting `stopped` and cancelling its wait, then flags the record so
  // wait_for_end and ended() see it.
  void mark_ended() {
    stopped = true;
    signal.cancel();
    if (record) state->update([&] { record->ended = true; });
  }

  // Runs on the server thread through Record::post. It does nothing once the session has stopped
  // or frozen; Drop and Freeze act at once, and other commands are queued for write_loop.
  void run_command(Command command) {
    if (stopped || frozen) return;
    auto& socket = beast::get_lowest_layer(ws).socket();
    error_code ec;
    switch (command.kind) {
      case Command::Kind::Drop:
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        mark_ended();
        return;
      case Command::Kind::Freeze: {
        frozen = true;
        // The descriptor stays open, unread, until the server stops: the peer sees silence.
        int fd = socket.release(ec);
        state->update([&] {
          record->frozen_fd = fd;
          // Holding the session in the record keeps it alive until the server's destructor
          // releases it.
          record->keep = this->shared_from_this();
        });
        // Wakes write_loop so that it sees `frozen` and returns.
        signal.cancel();
        return;
      }
      default:
        queue.push_back(std::move(command));
        signal.cancel();
    }
  }

  // The only writer on the stream: it sends queued commands in order and sleeps on `signal` while
  // the queue is empty. It ends on stop, on freeze, or on the first write error.
  asio::awaitable<void> write_loop() {
    auto self = this->shared_from_this();
    while (!stopped && !frozen) {
      if (queue.empty()) {
        signal.expires_at(asio::steady_timer::time_point::max());
        co_await signal.async_wait(kNoThrow);
        continue;
      }
      Command command = std::move(queue.front());
      queue.pop_front();
      error_code ec;
      switch (command.kind) {
        case Command::Kind::Text:
        case Command::Kind::Binary: {
          // A welcome is recognised by substring, so a welcome sent through send_text also lets
          // answer() reply when ignore_until_welcomed is set.
          if (command.kind == Command::Kind::Text && command.data.find(R"("type":"welcome")") != std::string::npos)
            welcomed = true;
          // Sets the opcode of the next message: text for Text, binary for Binary.
          ws.text(command.kind == Command::Kind::Text);
          auto [e, n] = co_await ws.async_write(asio::buffer(command.data), kNoThrow);
          (void)n;
          ec = e;
          break;
        }
        case Command::Kind::Ping: {
          auto [e] = co_await ws.async_ping({}, kNoThrow);
          ec = e;
          break;
        }
        case Command::Kind::Close: {
          auto [e] = co_await ws.async_close(websocket::close_reason(command.code), kNoThrow);
          ec = e;
          break;
        }
        default:
          break;
      }
      if (ec) co_return;
    }
  }

  // Replies to Action Cable "subscribe" commands. Parsing is done without exceptions, so bad JSON
  // yields a non-object and is skipped. The first reject_subscriptions subscribes over all
  // connections are rejected under the lock; with reject_subscriptions 1, the first is rejected
  // and the second confirmed if confirm_subscriptions is set.
  void answer(const std::string& text) {
    if (state->options.ignore_until_welcomed && !welcomed) return;
    auto frame = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!frame.is_object() || frame.value("command", "") != "subscribe") return;
    auto identifier = frame.find("identifier");
    if (identifier == frame.end()) return;
    bool reject = false;
    state->update([&] {
      if (state->rejected < state->options.reject_subscriptions) {
        ++state->rejected;
        reject = true;
      }
    });
    if (!reject && !state->options.confirm_subscriptions) return;
    nlohmann::ordered_json confirm = nlohmann::ordered_json::object();
    confirm["identifier"] = *identifier;
    confirm["type"] = reject ? "reject_subscription" : "confirm_subscription";
    // Already on the server thread, so the reply is queued directly instead of going through post.
    queue.push_back(Command{Command::Kind::Text, confirm.dump()});
    signal.cancel();
  }

  asio::awaitable<void> serve(bool tls) {
    auto self = this->shared_from_this();
    std::optional<std::string> server_name;
    // The TLS handshake exists only for the ssl stream type; the plain session skips it at compile
    // time.
    if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
      if (tls) {
        auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kNoThrow);
        if (ec) co_return;
        // Stays empty when the client sent no SNI.
        if (const char* name = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name))
          server_name = name;
      }
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // A stalled connection gets a record with no post, so commands on it throw. `keep` holds the
    // session, and with it the open socket, until the server stops; the request is never read.
    if (state->options.stall_handshake) {
      CableServer::Handshake handshake;
      handshake.server_name = server_name;
      record = state->add_record(std::move(handshake));
      state->update([&] { record->keep = self; });
      co_return;
    }
    auto [read_ec, read_n] = co_await http::async_read(ws.next_layer(), buffer, request, kNoThrow);
    (void)read_n;
    if (read_ec) co_return;
    CableServer::Handshake handshake;
    handshake.method = std::string(request.method_string());
    handshake.target = std::string(request.target());
    handshake.server_name = server_name;
    for (const auto& field : request)
      handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // A weak pointer keeps the record's callback from owning the session; commands that arrive
    // after the session is gone are dropped.
    std::weak_ptr<Session> weak = self;
    auto executor = ws.get_executor();
    record = state->add_record(std::move(handshake), [weak, executor](Command command) {
      asio::post(executor, [weak, command = std::move(command)]() mutable {
        if (auto session = weak.lock()) session->run_command(std::move(command));
      });
    });

    // A refused upgrade still has a record, so it counts as a connection; after the response the
    // socket is shut down and the connection is marked ended.
    if (int status = state->options.reject_status; status != 0) {
      http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
      response.set(http::field::content_type, "text/plain");
      response.body() = "refused";
      response.prepare_payload();
      co_await http::async_write(ws.next_layer(), response, kNoThrow);
      error_code ec;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      mark_ended();
      co_return;
    }

    auto [accept_ec] = co_await ws.async_accept(request, kNoThrow);
    if (accept_ec) {
      mark_ended();
      co_return;
    }
    // Beast answers pings itself; this only counts them. The state and record pointers are copied
    // in, so the callback does not depend on the session.
    ws.control_callback([state = state, record = record](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) state->update([&] { ++record->pings; });
    });
    // Queued before write_loop starts, so the welcome is the first frame sent.
    if (state->options.welcome) queue.push_back(Command{Command::Kind::Text, R"({"type":"welcome"})"});
    asio::co_spawn(ws.get_executor(), write_loop(), asio::detached);

    beast::flat_buffer frames;
    while (true) {
      // Cleared per message so `frames` holds only the current one.
      frames.clear();
      auto [ec, n] = co_await ws.async_read(frames, kNoThrow);
      (void)n;
      // Checked before the error because the read cancelled by a freeze must not mark the
      // connection ended.
      if (frozen) co_return;
      if (ec) {
        mark_ended();
        co_return;
      }
      // A text frame is recorded before it is answered, so received() also lists commands that got
      // no reply.
      if (ws.got_text()) {
        auto text = beast::buffers_to_string(frames.data());
        state->update([&] { record->received.push_back(text); });
        answer(text);
      } else {
        state->update([&] { ++record->binary; });
      }
    }
  }
};

using PlainSession = Session<websocket::stream<beast::tcp_stream>>;
using TlsSession = Session<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;

// Ends on the first accept error, as when the acceptor is closed or the io_context is stopped.
asio::awaitable<void> accept_loop(std::shared_ptr<CableServer::State> state) {
  while (true) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    if (state->options.tls) {
      auto session = std::make_shared<TlsSession>(state, beast::tcp_stream(std::move(socket)), *state->tls);
      asio::co_spawn(state->io, session->serve(true), asio::detached);
    } else {
      auto session = std::make_shared<PlainSession>(state, beast::tcp_stream(std::move(socket)));
      asio::co_spawn(state->io, session->serve(false), asio::detached);
    }
  }
}

}  // namespace

CableServer::CableServer() : CableServer(Options{}) {}

// The certificate and key are loaded before binding. With port 0 the system picks a free port,
// which port() reports. The thread gets a raw State pointer, which is safe to hold because the
// destructor joins it while state_ still owns the State.
CableServer::CableServer(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (state_->options.tls) {
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(state_->options.cert_chain.string());
    state_->tls->use_private_key_file(state_->options.private_key.string(), asio::ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address(state_->options.address), state_->options.port);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  asio::co_spawn(state_->io, accept_loop(state_), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

// Stops and joins the server thread first so no handler runs while records are torn down. Then it
// clears `post` and `keep`, which breaks the cycle from a record to a stalled or frozen session
// and back, and closes frozen descriptors.
CableServer::~CableServer() {
  state_->io.stop();
  state_->thread.join();
  std::vector<std::shared_ptr<Record>> records;
  {
    std::lock_guard lock(state_->mutex);
    // Swapped out under the lock so that sessions are destroyed outside it.
    records.swap(state_->records);
  }
  for (auto& record : records) {
    record->post = nullptr;
    record->keep.reset();
    if (record->frozen_fd >= 0) ::close(record->frozen_fd);
  }
  // Pending sessions (and their references to the state) go with the io_context's handlers.
  state_->acceptor.close();
}

std::uint16_t CableServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string CableServer::url(std::string_view path) const {
  return (state_->options.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port()) +
         std::string(path);
}

std::size_t CableServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->records.size();
}

// Returns false when the timeout passes before `count` connections have arrived.
bool CableServer::wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->records.size() >= count; });
}

// record() locks and unlocks by itself, so the copy needs the lock taken again.
CableServer::Handshake CableServer::handshake(std::size_t connection) const {
  auto record = state_->record(connection);
  std::lock_guard lock(state_->mutex);
  return record->handshake;
}

std::vector<std::string> CableServer::received(std::size_t connection) const {
  auto record = state_->record(connection);
  std::lock_guard lock(state_->mutex);
  return record->received;
}

bool CableServer::wait_for_received(std::size_t connection, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  auto record = state_->record(connection);
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return record->received.size() >= count; });
}

std::size_t CableServer::binary_count(std::size_t connection) const {
  auto record = state_->record(connection);
  std::lock_guard lock(state_->mutex);
  return record->binary;
}

bool CableServer::wait_for_pings(std::size_t connection, std::size_t count, std::chrono::milliseconds timeout) const {
  auto record = state_->record(connection);
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return record->pings >= count; });
}

bool CableServer::ended(std::size_t connection) const {
  auto record = state_->record(connection);
  std::lock_guard lock(state_->mutex);
  return record->ended;
}

bool CableServer::wait_for_end(std::size_t connection, std::chrono::milliseconds timeout) const {
  auto record = state_->record(connection);
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return record->ended; });
}

namespace {
// `post` is copied under the lock and called outside it; it only posts to the server's executor.
// An empty `post` means a stalled handshake.
void post_command(const std::shared_ptr<Record>& record, std::mutex& mutex, Command command) {
  std::function<void(Command)> post;
  {
    std::lock_guard lock(mutex);
    post = record->post;
  }
  if (!post) throw std::logic_error("CableServer: the connection has no WebSocket session");
  post(std::move(command));
}
}  // namespace

void CableServer::send_text(std::string text, std::optional<std::size_t> connection) {
  post_command(state_->record(connection), state_->mutex, Command{Command::Kind::Text, std::move(text)});
}
void CableServer::send_binary(std::string bytes, std::optional<std::size_t> connection) {
  post_command(state_->record(connection), state_->mutex, Command{Command::Kind::Binary, std::move(bytes)});
}
void CableServer::send_ping(std::optional<std::size_t> connection) {
  post_command(state_->record(connection), state_->mutex, Command{Command::Kind::Ping, {}});
}
void CableServer::close(std::uint16_t code, std::optional<std::size_t> connection) {
  post_command(state_->record(connection), state_->mutex, Command{Command::Kind::Close, {}, code});
}
void CableServer::drop(std::optional<std::size_t> connection) {
  post_command(state_->record(connection), state_->mutex, Command{Command::Kind::Drop, {}});
}
void CableServer::freeze(std::optional<std::size_t> connection) {
  post_command(state_->record(connection), state_->mutex, Command{Command::Kind::Freeze, {}});
}
// Drops each connection not yet ended. Because drop only posts, ended() can still be false right
// after. The count is read again on each pass, so connections that arrive during the loop are
// dropped too.
void CableServer::restart() {
  for (std::size_t i = 0; i < connection_count(); ++i) {
    if (!ended(i)) drop(i);
  }
}
int CableServer::rejected() const {
  std::lock_guard lock(state_->mutex);
  return state_->rejected;
}

}  // namespace zembrit::testing
