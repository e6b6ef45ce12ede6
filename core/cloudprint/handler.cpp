/*
 * Implements the cloud print service's ActionCable callbacks. Every connection change goes through
 * set_connected, which writes the shared connected flag under its write lock and broadcasts a
 * CloudPrintEvent. A confirmed subscription to kChannel, recorded in the shared SubscriptionState,
 * is what lets pings count as an established connection. Each message is logged through
 * redacted_json, and only "jobs" actions on kChannel reach handle_jobs.
 */
#include "cloudprint/handler.h"

#include <nlohmann/json.hpp>

#include "actioncable/frames.h"
#include "cloudprint/log_target.h"
#include "cloudprint/stored_token.h"
#include "log/log.h"
#include "log/redact.h"
#include "types/debug.h"

namespace zembrit::cloudprint {

namespace asio = boost::asio;
using actioncable::Json;

namespace {

// A text member that is a URL (a document's address) is redacted as the one value it is: the
// line's own redaction would end it at the first space or quote it holds.
void redact(Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.find(':') != std::string::npos) value = log::redacted_url(text);
  } else if (value.is_structured()) {
    // Iterating a JSON object or array yields its values, so the redaction reaches every nested
    // text.
    for (auto& member : value) redact(member);
  }
}
}  // namespace

std::string redacted_json(const Json& message) {
  // The redaction works on a copy, so the caller's message stays as received for handling.
  Json copy = message;
  redact(copy);
  return actioncable::compact(copy);
}

CloudPrintHandler::CloudPrintHandler(CloudPrintDeps deps, std::shared_ptr<ConnectedFlag> connected,
                                     std::shared_ptr<SubscriptionState> subscription)
    : deps_(std::move(deps)), connected_(std::move(connected)), subscription_(std::move(subscription)) {}

asio::awaitable<void> CloudPrintHandler::set_connected(bool value, CloudPrintEvent event) {
  // The write guard lives until the coroutine ends, so the event is sent while the flag is still
  // locked.
  auto flag = co_await connected_->write();
  *flag = value;
  deps_.events.send(AppEvent(std::move(event)));
}

asio::awaitable<void> CloudPrintHandler::on_connected() {
  log::debug(kTarget, "Connected to ActionCable server");
  co_return;
}

asio::awaitable<void> CloudPrintHandler::on_disconnected() {
  log::debug(kTarget, "Disconnected from ActionCable server");
  auto op = set_connected(false, CloudPrintEvent::Disconnected{""});
  co_await std::move(op);
}

asio::awaitable<void> CloudPrintHandler::on_ping() {
  log::trace(kTarget, "Received ping from server");
  // Pings say that the connection lives, not that the channel's jobs can arrive: only a
  // confirmed subscription counts as established.
  if (!subscription_->confirmed) co_return;
  auto op = set_connected(true, CloudPrintEvent::Established{""});
  co_await std::move(op);
}

asio::awaitable<void> CloudPrintHandler::on_welcome() {
  log::debug(kTarget, "Received welcome message from ActionCable server");
  // Marks the welcome for whoever waits on the shared subscription state.
  subscription_->welcomed.set(true);
  co_return;
}

asio::awaitable<void> CloudPrintHandler::on_subscription_confirmed(std::string channel) {
  log::debug(kTarget, "Subscription confirmed for channel: {}", channel);
  // A confirmation for another channel is only logged: the flag stays as it is and no event is
  // sent.
  if (channel != kChannel) co_return;
  // Clearing rejected lets a confirmation that follows a rejection count.
  subscription_->rejected = false;
  subscription_->confirmed = true;
  auto op = set_connected(true, CloudPrintEvent::Established{""});
  co_await std::move(op);
}

asio::awaitable<void> CloudPrintHandler::on_subscription_rejected(std::string channel) {
  log::warn(kTarget, "Subscription rejected for channel: {}", channel);
  if (channel != kChannel) co_return;
  subscription_->confirmed = false;
  subscription_->rejected = true;
  // The reason begins with the kCloudNotReceiving prefix, so the event says that cloud jobs are
  // not being received.
  auto op = set_connected(false, CloudPrintEvent::Disconnected{std::string(kCloudNotReceiving) +
                                                               "the server rejected the subscription"});
  co_await std::move(op);
}

asio::awaitable<void> CloudPrintHandler::on_disconnect(std::optional<std::string> reason) {
  // Renders the reason as None or Some("…"), with debug_quoted quoting the text.
  std::string shown = "None";
  if (reason) {
    shown = "Some(";
    debug_quoted(*reason, shown);
    shown += ")";
  }
  log::warn(kTarget, "Server requested disconnect: {}", shown);
  // An exact, case-sensitive match: "Unauthorized" leaves the token in place. An empty optional
  // never compares equal.
  if (reason == "unauthorized") {
    log::error(kTarget, "Unauthorized access, clearing login status");
    // The in-memory token is cleared first. A failure to remove the token file is only logged, and
    // the disconnect is still announced.
    deps_.token->set(std::nullopt);
    // The rejected token must not come back from the token file at the next start.
    if (auto forgotten = forget_stored_token(deps_.preference_dir); !forgotten)
      log::error(kTarget, "Failed to remove the stored OAuth token: {}", forgotten.error().message);
  }
  auto op = set_connected(false, CloudPrintEvent::Disconnected{reason.value_or("")});
  co_await std::move(op);
}

asio::awaitable<void> CloudPrintHandler::on_message(std::string channel, const Json& message) {
  log::debug(kTarget, "Received message on channel {}: {}", channel, redacted_json(message));
  // Messages from other channels, and messages that are not JSON objects, stop here after being
  // logged.
  if (channel != kChannel || !message.is_object()) co_return;
  auto action = message.find("action");
  // A missing or non-string action is dropped without a warning; only a string action other than
  // "jobs" is warned about.
  if (action == message.end() || !action->is_string()) co_return;
  const auto& name = action->get_ref<const std::string&>();
  if (name == "jobs") {
    auto handled = co_await handle_jobs(message);
    // A failed intake is only logged, and the callback returns normally to the client.
    if (!handled) log::error(kTarget, "Error handling print jobs: {}", handled.error().message);
    co_return;
  }
  log::warn(kTarget, "Unknown action: {}", name);
}

asio::awaitable<std::optional<std::string>> CloudPrintHandler::token() { co_return deps_.token->get(); }

asio::awaitable<std::string> CloudPrintHandler::user_agent() { co_return deps_.user_agent; }

}  // namespace zembrit::cloudprint
