#pragma once
// A small Action Cable client: one WebSocket connection with a writer task and a reader task,
// the "subscribe" and "message" commands, and every incoming frame turned into a call on an
// ActionCableHandler.
//
//   auto client = ActionCableClient(endpoint + "/cable", handler);
//   if (auto ok = co_await client.connect({{"Authorization", "Bearer " + token}}); !ok) ...
//   co_await client.subscribe("CloudPrintChannel");
//   co_await client.perform("CloudPrintChannel", "appear", data);
//
// Copies share the handler and the sender slot. A client connects once; when its connection
// ends the reader calls on_disconnected and empties the slot, and the client stays
// disconnected (build a new one to reconnect).

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "actioncable/websocket.h"
#include "base/error.h"

namespace zembrit::async {
template <class T>
class Mutex;
template <class T>
class Sender;
}  // namespace zembrit::async

namespace zembrit::actioncable {

using Json = nlohmann::ordered_json;

// Receives a connection's events. The client awaits each call before it goes on; calls from the
// reader come one at a time in frame order, on_connected from the connecting task.
class ActionCableHandler {
 public:
  virtual ~ActionCableHandler() = default;
  virtual boost::asio::awaitable<void> on_connected() = 0;
  virtual boost::asio::awaitable<void> on_disconnected() = 0;
  virtual boost::asio::awaitable<void> on_ping() = 0;
  virtual boost::asio::awaitable<void> on_welcome() = 0;
  virtual boost::asio::awaitable<void> on_subscription_confirmed(std::string channel) = 0;
  // A "reject_subscription" frame whose identifier can be decoded: the server refused the channel.
  virtual boost::asio::awaitable<void> on_subscription_rejected(std::string /*channel*/) { co_return; }
  virtual boost::asio::awaitable<void> on_disconnect(std::optional<std::string> reason) = 0;
  virtual boost::asio::awaitable<void> on_message(std::string channel, const Json& message) = 0;
  // Part of the interface only: the client takes its headers from connect().
  virtual boost::asio::awaitable<std::optional<std::string>> token() = 0;
  virtual boost::asio::awaitable<std::string> user_agent() = 0;
};

using SenderSlot = async::Mutex<std::optional<async::Sender<std::string>>>;

class ActionCableClient {
 public:
  // Validates and opens nothing. `url` has the scheme "http" or "https".
  ActionCableClient(std::string url, std::shared_ptr<ActionCableHandler> handler,
                    WebSocketLimits limits = {});

  // Opens the connection ("https" as "wss", "http" as "ws"; anything else fails with
  // "Invalid URL scheme" before any network activity), starts the two tasks, awaits
  // on_connected. Header values are never logged.
  boost::asio::awaitable<Result<>> connect(std::map<std::string, std::string> headers);
  // Queues the subscribe frame; does not wait for the confirmation.
  boost::asio::awaitable<Result<>> subscribe(std::string channel);
  // Queues the unsubscribe frame: the server drops the channel's subscription, confirmed or not.
  boost::asio::awaitable<Result<>> unsubscribe(std::string channel);
  // Queues a message frame performing `action` with the members of `data`.
  boost::asio::awaitable<Result<>> perform(std::string channel, std::string action, Json data);
  // Queues one frame. Not connected: succeeds and sends nothing. Writer gone: "channel closed".
  // Never waits for the network.
  boost::asio::awaitable<Result<>> send(Json message);
  boost::asio::awaitable<bool> is_connected();

  const std::string& url() const { return url_; }

 private:
  std::string url_;
  std::shared_ptr<ActionCableHandler> handler_;
  std::shared_ptr<SenderSlot> sender_;
  WebSocketLimits limits_;
};

// The WebSocket address for an Action Cable URL: "https" -> wss, "http" -> ws, rest unchanged.
// Errors: the URL parser's text, "Invalid URL scheme".
Result<WebSocketTarget> websocket_target(const std::string& url, std::string* mapped_url = nullptr);

}  // namespace zembrit::actioncable
