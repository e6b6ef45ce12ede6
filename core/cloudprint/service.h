#pragma once
// The cloud print service loop: waits for a sign-in token, connects to the cloud service's
// "/cable" address, subscribes to "CloudPrintChannel", reports the printers with "appear" while
// the connection is confirmed, checks that the connection still exists, and starts over after
// every failure. Runs for the life of the process.
//
//   CloudPrintService service(cloud_print_deps(ctx));  // periods and limits injectable for tests
//   co_await service.run();                       // never returns

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "actioncable/client.h"
#include "base/clock.h"
#include "base/error.h"
#include "cloudprint/handler.h"

namespace zembrit::cloudprint {

struct ServiceTimings {
  std::chrono::milliseconds token_poll{std::chrono::seconds(5)};       // no token yet
  std::chrono::milliseconds appear{std::chrono::seconds(15)};          // printer reports
  std::chrono::milliseconds check{std::chrono::seconds(30)};           // is the connection there?
  std::chrono::milliseconds connect_retry{std::chrono::seconds(10)};   // after a failed connect
  std::chrono::milliseconds subscribe_retry{std::chrono::seconds(5)};  // after a failed subscribe
  std::chrono::milliseconds lost_retry{std::chrono::seconds(10)};      // after a lost connection
  // The welcome is awaited this long before subscribing, and a subscription not confirmed this
  // long after it was sent is sent again, first after resubscribe_first, then after pauses that
  // double up to resubscribe_max.
  std::chrono::milliseconds confirm{std::chrono::seconds(10)};
  std::chrono::milliseconds resubscribe_first{std::chrono::seconds(5)};
  std::chrono::milliseconds resubscribe_max{std::chrono::minutes(5)};
};

struct ServiceOptions {
  ServiceTimings timings;
  actioncable::WebSocketLimits limits;
  // The service's own waits (the periods above) run on this clock.
  std::shared_ptr<Clock> clock = Clock::system();
};

class CloudPrintService {
 public:
  explicit CloudPrintService(CloudPrintDeps deps, ServiceOptions options = {});

  // The loop; never returns (it ends with the process, or when its task is cancelled).
  boost::asio::awaitable<Result<>> run();

  // Shared with every handler the service creates.
  const std::shared_ptr<ConnectedFlag>& connected() const { return connected_; }

 private:
  // One connection's life, from connect to loss; returns the pause before the next attempt.
  boost::asio::awaitable<std::chrono::milliseconds> attempt(std::string token);

  std::optional<actioncable::ActionCableClient> client_;
  CloudPrintDeps deps_;
  std::shared_ptr<ConnectedFlag> connected_;
  ServiceOptions options_;
};

// The connection address: the endpoint without trailing "/" followed by "/cable".
std::string cable_url(std::string_view endpoint);

}  // namespace zembrit::cloudprint
