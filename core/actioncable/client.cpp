/*
 * Action Cable client: connect maps the http(s) URL to a WebSocket target, checks the headers,
 * opens the connection and stores the writer channel's sender in the shared, mutex-guarded slot.
 * Two detached tasks then run on the connection's strand. write_loop drains the queue onto the
 * socket, and read_loop parses each text frame and turns it into a handler call, in arrival order.
 * send and its wrappers only push compacted JSON through the slot's sender. When reading stops,
 * read_loop awaits on_disconnected and then empties the slot, so later sends succeed without
 * sending anything.
 */
#include "actioncable/client.h"

#include <exception>
#include <limits>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "actioncable/frames.h"
#include "actioncable/log_target.h"
#include "async/channel.h"
#include "async/mutex.h"
#include "async/spawn.h"
#include "log/log.h"
#include "types/url.h"

namespace zembrit::actioncable {

namespace asio = boost::asio;

namespace {

using Queue = async::Receiver<std::string>;

// Turns one text frame into at most one handler call. A read_frame error is returned to read_loop,
// which logs it. A frame kind not matched below is ignored and counts as handled.
asio::awaitable<Result<>> dispatch(ActionCableHandler& handler, const std::string& text) {
  ZEMBRIT_CO_TRY_ASSIGN(auto incoming, read_frame(text));
  if (std::holds_alternative<Welcome>(incoming)) {
    log::debug(kTarget, "Action Cable welcomed");
    co_await handler.on_welcome();
  } else if (std::holds_alternative<Ping>(incoming)) {
    co_await handler.on_ping();
  } else if (auto* confirm = std::get_if<ConfirmSubscription>(&incoming)) {
    // This is logged even when the identifier yields no channel. In that case no handler call is
    // made.
    log::debug(kTarget, "Channel subscription confirmed");
    if (confirm->channel) {
      auto op = handler.on_subscription_confirmed(std::move(*confirm->channel));
      co_await std::move(op);
    }
  } else if (auto* reject = std::get_if<RejectSubscription>(&incoming)) {
    log::debug(kTarget, "Channel subscription rejected");
    if (reject->channel) {
      auto op = handler.on_subscription_rejected(std::move(*reject->channel));
      co_await std::move(op);
    }
  } else if (auto* disconnect = std::get_if<Disconnect>(&incoming)) {
    auto op = handler.on_disconnect(std::move(disconnect->reason));
    co_await std::move(op);
  } else if (auto* message = std::get_if<ChannelMessage>(&incoming)) {
    auto op = handler.on_message(std::move(message->channel), message->message);
    co_await std::move(op);
  }
  co_return Result<>{};
}

asio::awaitable<void> write_loop(std::shared_ptr<WebSocketConnection> connection, Queue queue) {
  // Writes go out one at a time, in queue order, which keeps frames in the order send was called.
  // The loop stops when receive yields nothing or a write fails.
  while (auto message = co_await queue.receive()) {
    auto write = connection->write_text(std::move(*message));
    auto written = co_await std::move(write);
    if (!written) {
      log::error(kTarget, "Error sending message: {}", written.error().message);
      co_return;  // dropping the queue makes later sends fail with "channel closed"
    }
  }
}

asio::awaitable<void> read_loop(std::shared_ptr<WebSocketConnection> connection,
                                std::shared_ptr<ActionCableHandler> handler,
                                std::shared_ptr<SenderSlot> slot) {
  // Binary frames are skipped. Only Closed, Error or Ended stop the loop.
  for (bool reading = true; reading;) {
    auto frame = co_await connection->read();
    switch (frame.kind) {
      case WebSocketFrame::Kind::Text: {
        Result<> handled;
        // A parse or handler exception becomes a logged error, so one bad frame does not end the
        // connection.
        try {
          handled = co_await dispatch(*handler, frame.data);
        } catch (const std::exception& e) {
          handled = fail(e.what());
        }
        if (!handled) log::error(kTarget, "Error handling message: {}", handled.error().message);
        break;
      }
      case WebSocketFrame::Kind::Binary:
        break;
      case WebSocketFrame::Kind::Closed:
        log::debug(kTarget, "WebSocket closed");
        reading = false;
        break;
      case WebSocketFrame::Kind::Error:
        log::error(kTarget, "WebSocket error: {}", frame.data);
        reading = false;
        break;
      case WebSocketFrame::Kind::Ended:
        log::debug(kTarget, "WebSocket stream ended");
        reading = false;
        break;
    }
  }
  // on_disconnected is awaited before the slot is emptied, so is_connected stays true until the
  // handler has finished. Resetting the slot drops the sender that feeds write_loop.
  co_await handler->on_disconnected();
  auto sender = co_await slot->lock();
  sender->reset();
}

}  // namespace

Result<WebSocketTarget> websocket_target(const std::string& url, std::string* mapped_url) {
  const url::Url parsed = ZEMBRIT_TRY(url::Url::parse(url));
  WebSocketTarget target;
  std::string_view rest = parsed.as_str();
  std::string mapped;
  if (parsed.scheme() == "https") {
    target.tls = true;
    mapped = "wss" + std::string(rest.substr(5));
  } else if (parsed.scheme() == "http") {
    mapped = "ws" + std::string(rest.substr(4));
  } else {
    return fail("Invalid URL scheme");
  }
  target.host = parsed.host().value_or("");
  const std::uint16_t default_port = target.tls ? 443 : 80;
  target.port = parsed.port().value_or(default_port);
  target.host_header = target.host;
  if (target.port != default_port) target.host_header += ":" + std::to_string(target.port);
  target.resource = parsed.path();
  // An empty path becomes "/", and a query is kept, so "/a/cable?x=1" reaches the request line
  // unchanged.
  if (target.resource.empty()) target.resource = "/";
  if (parsed.query()) target.resource += "?" + *parsed.query();
  if (mapped_url) *mapped_url = std::move(mapped);
  return target;
}

// Opens nothing. The slot starts empty, so is_connected is false and send is a no-op until connect
// succeeds.
ActionCableClient::ActionCableClient(std::string url, std::shared_ptr<ActionCableHandler> handler,
                                     WebSocketLimits limits)
    : url_(std::move(url)),
      handler_(std::move(handler)),
      sender_(std::make_shared<SenderSlot>()),
      limits_(limits) {}

asio::awaitable<Result<>> ActionCableClient::connect(std::map<std::string, std::string> headers) {
  std::string mapped;
  ZEMBRIT_CO_TRY_ASSIGN(auto target, websocket_target(url_, &mapped));
  log::debug(kTarget, "Connecting to: {} with headers", mapped);

  HeaderList list;
  for (auto& [name, value] : headers) {
    // Every header is checked before any network activity, and the first bad name or value aborts
    // connect.
    ZEMBRIT_CO_TRY(check_header(name, value));
    list.emplace_back(name, std::move(value));
  }

  auto executor = co_await asio::this_coro::executor;
  auto connect_op = WebSocketConnection::connect(executor, std::move(target), std::move(list), limits_);
  ZEMBRIT_CO_TRY_ASSIGN(auto connection, co_await std::move(connect_op));

  // The capacity is the largest size_t, so the queue is effectively unbounded and try_send in send
  // is not held up by a full queue.
  auto [tx, rx] = async::channel<std::string>(std::numeric_limits<std::size_t>::max());
  {
    // The slot is filled before either task starts, so read_loop's later reset always finds it
    // set. A failed connect never fills it.
    auto slot = co_await sender_->lock();
    *slot = std::move(tx);
  }
  auto strand = connection->executor();
  // Both on the connection's strand: the WebSocket's reads and writes must not run at once.
  async::spawn_on(strand, write_loop(connection, std::move(rx)), asio::detached);
  async::spawn_on(strand, read_loop(connection, handler_, sender_), asio::detached);
  // This is called after the tasks are spawned, so the handler may see on_welcome before or after
  // on_connected.
  co_await handler_->on_connected();
  co_return Result<>{};
}

asio::awaitable<Result<>> ActionCableClient::send(Json message) {
  auto slot = co_await sender_->lock();
  // Before connect, or after the connection has ended, the slot is empty: the call succeeds and
  // nothing is queued.
  if (!*slot) co_return Result<>{};
  auto queued = (*slot)->try_send(compact(message));
  if (!queued) co_return fail(std::string(async::kChannelClosed));
  co_return Result<>{};
}

asio::awaitable<Result<>> ActionCableClient::subscribe(std::string channel) {
  auto op = send(subscribe_frame(channel));
  co_return co_await std::move(op);
}

asio::awaitable<Result<>> ActionCableClient::unsubscribe(std::string channel) {
  auto op = send(unsubscribe_frame(channel));
  co_return co_await std::move(op);
}

asio::awaitable<Result<>> ActionCableClient::perform(std::string channel, std::string action, Json data) {
  auto op = send(message_frame(channel, action, data));
  co_return co_await std::move(op);
}

// True from a successful connect until read_loop resets the slot.
asio::awaitable<bool> ActionCableClient::is_connected() {
  auto slot = co_await sender_->lock();
  co_return slot->has_value();
}

}  // namespace zembrit::actioncable
