#pragma once
// The engine start-up's step that starts the cloud print client.
//
//   // in the start-up coroutine, on the engine's runtime:
//   reactor::cloud_print_task(cloudprint::cloud_print_deps(ctx), co_await boost::asio::this_coro::executor);

#include <boost/asio/any_io_executor.hpp>

#include "cloudprint/service.h"

namespace zembrit::reactor {

// Logs DEBUG "Starting CloudPrint service...", builds the service over the deps and runs it on
// a task of its own on `executor`; returns at once. The task is not kept or awaited.
void cloud_print_task(cloudprint::CloudPrintDeps deps, const boost::asio::any_io_executor& executor,
                      cloudprint::ServiceOptions options = {});

}  // namespace zembrit::reactor
