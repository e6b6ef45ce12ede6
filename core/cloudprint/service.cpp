#include "cloudprint/service.h"

#include <map>

#include <nlohmann/json.hpp>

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
  auto handler = std::make_shared<CloudPrintHandler>(deps_, connected_);
  actioncable::ActionCableClient client(cable_url(deps_.endpoint), handler, options_.limits);
  std::map<std::string, std::string> headers{{"Authorization", "Bearer " + token},
                                             {"User-Agent", deps_.user_agent}};

  auto connect = client.connect(std::move(headers));
  if (auto connected = co_await std::move(connect); !connected) {
    log::error(kTarget, "Failed to connect: {}", connected.error().message);
    deps_.events.send(CloudPrintEvent::Disconnected{"Connection failed: " + connected.error().message});
    co_return timings.connect_retry;
  }
  auto subscribe = client.subscribe(std::string(kChannel));
  if (auto subscribed = co_await std::move(subscribe); !subscribed) {
    log::error(kTarget, "Failed to subscribe to CloudPrintChannel: {}", subscribed.error().message);
    deps_.events.send(CloudPrintEvent::Disconnected{"Subscription failed: " + subscribed.error().message});
    co_return timings.subscribe_retry;
  }
  log::debug(kTarget, "Successfully connected and subscribed to CloudPrintChannel");
  client_ = client;

  // Two periodic timers, both due at once; when both are due the report goes first.
  auto next_appear = options_.clock->steady_now();
  auto next_check = next_appear;
  while (true) {
    const bool appear_next = next_appear <= next_check;
    co_await async::sleep_until(*options_.clock, appear_next ? next_appear : next_check);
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
