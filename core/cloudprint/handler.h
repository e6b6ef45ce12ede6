#pragma once
// The cloud print service's ActionCableHandler: keeps the shared connected flag current,
// announces the connection as CloudPrintEvent values, signs out on an "unauthorized" disconnect,
// and hands "jobs" messages of "CloudPrintChannel" to the job intake.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "actioncable/client.h"
#include <atomic>

#include "async/notify_flag.h"
#include "async/rw_lock.h"
#include "base/error.h"
#include "cloudprint/deps.h"
#include "types/events.h"

namespace zembrit::cloudprint {

inline constexpr std::string_view kChannel = "CloudPrintChannel";

using ConnectedFlag = async::RwLock<bool>;

// Where a connection's subscription to "CloudPrintChannel" stands, shared by the service loop and
// the connection's handler.
struct SubscriptionState {
  async::NotifyFlag welcomed;           // the server's welcome has come
  std::atomic<bool> confirmed{false};   // the server confirmed the subscription
  std::atomic<bool> rejected{false};    // the server rejected the latest subscribe
};

class CloudPrintHandler final : public actioncable::ActionCableHandler {
 public:
  CloudPrintHandler(CloudPrintDeps deps, std::shared_ptr<ConnectedFlag> connected,
                    std::shared_ptr<SubscriptionState> subscription = std::make_shared<SubscriptionState>());

  boost::asio::awaitable<void> on_connected() override;
  boost::asio::awaitable<void> on_disconnected() override;
  boost::asio::awaitable<void> on_ping() override;
  boost::asio::awaitable<void> on_welcome() override;
  boost::asio::awaitable<void> on_subscription_confirmed(std::string channel) override;
  boost::asio::awaitable<void> on_subscription_rejected(std::string channel) override;
  boost::asio::awaitable<void> on_disconnect(std::optional<std::string> reason) override;
  boost::asio::awaitable<void> on_message(std::string channel, const actioncable::Json& message) override;
  boost::asio::awaitable<std::optional<std::string>> token() override;
  boost::asio::awaitable<std::string> user_agent() override;

  // Turns one "jobs" message into local print jobs. Fails only with "Invalid jobs payload";
  // each entry's failure is logged and recorded on its row.
  boost::asio::awaitable<Result<>> handle_jobs(const actioncable::Json& message);

 private:
  struct CloudJob;
  enum class Outcome { Created, Skipped };
  boost::asio::awaitable<void> set_connected(bool value, CloudPrintEvent event);
  boost::asio::awaitable<Result<Outcome>> create_print_job(const CloudJob& job);
  CloudPrintDeps deps_;
  std::shared_ptr<ConnectedFlag> connected_;
  std::shared_ptr<SubscriptionState> subscription_;
};

// The message as a log line shows it: compact JSON, web addresses without their user info,
// query and fragment (they may carry signed credentials).
std::string redacted_json(const actioncable::Json& message);

}  // namespace zembrit::cloudprint
