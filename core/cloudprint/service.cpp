#include "cloudprint/service.h"

#include <map>

#include <nlohmann/json.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/sleep.h"
#include "cloudprint/log_target.h"
#include "log/log.h"

namespace zembrit::cloudprint {

namespace asio = boost::asio;
using actioncable::Json;

namespace {

Json appear_data(const PrinterRegistry& registry) {
  Json printers = Json::array();
  for (const auto& printer : registry.snapshot()) printers.push_back(printer.to_json());
  Json data = Json::object();
  data["printers"] = std::move(printers);
  return data;
}

}  // namespace

std::string cable_url(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return std::string(endpoint) + "/cable";
}

CloudPrintService::CloudPrintService(CloudPrintDeps deps, ServiceOptions options)
    : deps_(std::move(deps)), connected_(std::make_shared<ConnectedFlag>(false)), options_(options) {}

asio::awaitable<Result<>> CloudPrintService::run() {
  while (true) {
    auto token = deps_.token->get();
    if (!token) {
      log::trace(kTarget, "No OAuth token available, waiting...");
      co_await async::sleep_for(*options_.clock, options_.timings.token_poll);
      continue;
    }
    auto op = attempt(std::move(*token));
    auto pause = co_await std::move(op);
    co_await async::sleep_for(*options_.clock, pause);
  }
}

asio::awaitable<std::chrono::milliseconds> CloudPrintService::attempt(std::string token) {
  const auto& timings = options_.timings;
  auto subscription = std::make_shared<SubscriptionState>();
  auto handler = std::make_shared<CloudPrintHandler>(deps_, connected_, subscription);
  actioncable::ActionCableClient client(cable_url(deps_.endpoint), handler, options_.limits);
  std::map<std::string, std::string> headers{{"Authorization", "Bearer " + token},
                                             {"User-Agent", deps_.user_agent}};

  auto connect = client.connect(std::move(headers));
  if (auto connected = co_await std::move(connect); !connected) {
    log::error(kTarget, "Failed to connect: {}", connected.error().message);
    deps_.events.send(CloudPrintEvent::Disconnected{"Connection failed: " + connected.error().message});
    co_return timings.connect_retry;
  }
  // A server takes commands only once it has welcomed the connection: Rails throws away, without
  // a word, a message that arrives between its handshake answer and the moment its socket counts
  // as open, and a subscribe sent as soon as the handshake is done can land there. The subscribe
  // waits for the welcome (sent once the socket is open), for a while.
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto welcomed = async::sleep_for(*options_.clock, timings.confirm) || subscription->welcomed.wait_until_changed(false);
    (void)co_await std::move(welcomed);
  }
  if (!subscription->welcomed.get())
    log::warn(kTarget, "No welcome from the server within {} s: subscribing to CloudPrintChannel all the same",
              std::chrono::duration_cast<std::chrono::seconds>(timings.confirm).count());
  auto subscribe = client.subscribe(std::string(kChannel));
  if (auto subscribed = co_await std::move(subscribe); !subscribed) {
    log::error(kTarget, "Failed to subscribe to CloudPrintChannel: {}", subscribed.error().message);
    deps_.events.send(CloudPrintEvent::Disconnected{"Subscription failed: " + subscribed.error().message});
    co_return timings.subscribe_retry;
  }
  log::debug(kTarget, "Successfully connected and subscribed to CloudPrintChannel");
  client_ = client;

  // Two periodic timers, both due at once; when both are due the report goes first. A third step
  // watches the subscription until it is confirmed: unconfirmed (or rejected) after `confirm`, it
  // is announced as not receiving and sent again after a growing pause.
  auto next_appear = options_.clock->steady_now();
  auto next_check = next_appear;
  auto next_subscription = next_appear + timings.confirm;
  bool awaiting_confirmation = true;
  auto pause = timings.resubscribe_first;
  while (true) {
    const auto never = std::chrono::steady_clock::time_point::max();
    const auto subscription_at = subscription->confirmed ? never : next_subscription;
    const bool subscription_next = subscription_at < next_appear && subscription_at < next_check;
    const bool appear_next = !subscription_next && next_appear <= next_check;
    co_await async::sleep_until(*options_.clock,
                                subscription_next ? subscription_at : appear_next ? next_appear : next_check);
    if (subscription_next) {
      if (subscription->confirmed) continue;
      if (awaiting_confirmation) {
        const bool rejected = subscription->rejected;
        log::warn(kTarget, "Subscription to CloudPrintChannel {} within {} s: subscribing again in {} s",
                  rejected ? "rejected" : "not confirmed",
                  std::chrono::duration_cast<std::chrono::seconds>(timings.confirm).count(),
                  std::chrono::duration_cast<std::chrono::seconds>(pause).count());
        if (!rejected) {
          auto flag = co_await connected_->write();
          *flag = false;
          deps_.events.send(CloudPrintEvent::Disconnected{std::string(kCloudNotReceiving) +
                                                          "the server has not confirmed the subscription"});
        }
        next_subscription = options_.clock->steady_now() + pause;
        pause = std::min(pause * 2, timings.resubscribe_max);
        awaiting_confirmation = false;
        continue;
      }
      // A server keeps an unconfirmed subscription and ignores another subscribe with the same
      // identifier (Rails does): it is dropped first. A rejected one is gone already.
      if (!subscription->rejected) {
        auto drop = client.unsubscribe(std::string(kChannel));
        if (auto sent = co_await std::move(drop); !sent)
          log::error(kTarget, "Failed to unsubscribe from CloudPrintChannel: {}", sent.error().message);
      }
      subscription->rejected = false;
      auto again = client.subscribe(std::string(kChannel));
      if (auto sent = co_await std::move(again); !sent)
        log::error(kTarget, "Failed to subscribe to CloudPrintChannel: {}", sent.error().message);
      next_subscription = options_.clock->steady_now() + timings.confirm;
      awaiting_confirmation = true;
      continue;
    }
    if (appear_next) {
      next_appear += timings.appear;
      bool confirmed = false;
      {
        auto flag = co_await connected_->read();
        confirmed = *flag;
      }
      if (!confirmed) continue;
      auto perform = client.perform(std::string(kChannel), "appear", appear_data(*deps_.printers));
      auto sent = co_await std::move(perform);
      if (sent)
        log::debug(kTarget, "Sent printer update successfully");
      else
        log::error(kTarget, "Failed to send printer update: {}", sent.error().message);
      continue;
    }
    next_check += timings.check;
    if (co_await client.is_connected()) continue;
    log::warn(kTarget, "Connection lost, reconnecting...");
    client_.reset();
    {
      auto flag = co_await connected_->write();
      *flag = false;
    }
    deps_.events.send(CloudPrintEvent::Disconnected{"Connection lost"});
    break;
  }
  log::warn(kTarget, "Connection lost, will retry in 10 seconds...");
  co_return timings.lost_retry;
}

}  // namespace zembrit::cloudprint
