/*
 * Starts the cloud print client without waiting for it: cloud_print_task builds the service from
 * its deps and options, and run_service awaits the service's run and logs an error when that
 * fails.
 */
#include "reactor/cloud_print_task.h"

#include <boost/asio/detached.hpp>

#include "async/spawn.h"

#include "log/log.h"
#include "reactor/log_target.h"

namespace zembrit::reactor {

namespace {

boost::asio::awaitable<void> run_service(cloudprint::CloudPrintService service) {
  auto ended = co_await service.run();
  if (!ended) log::error(kTarget, "Failed to start CloudPrint service: {}", ended.error().message);
}

}  // namespace

void cloud_print_task(cloudprint::CloudPrintDeps deps, const boost::asio::any_io_executor& executor,
                      cloudprint::ServiceOptions options) {
  log::debug(kTarget, "Starting CloudPrint service...");
  cloudprint::CloudPrintService service(std::move(deps), options);
  // The spawned task is detached, so a failed run shows only in the log that run_service writes.
  async::spawn(executor, run_service(std::move(service)), boost::asio::detached);
}

}  // namespace zembrit::reactor
