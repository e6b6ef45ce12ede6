#pragma once
// The extension `zembrit`: the seventeen host operations in their fixed order and the script
// that builds the global API object over them.

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "script/runtime.h"

namespace zembrit::ops {

// Shared by the worker and its operations: how many hook calls or loads are running now. While
// one runs, the job loop waits for it, so nothing drains the print queue.
struct WorkerActivity {
  std::atomic<int> hook_calls{0};
};

// `executor` runs the engine side of the asynchronous operations.
script::Extension zembrit_extension(boost::asio::any_io_executor executor, std::shared_ptr<WorkerActivity> activity);

}  // namespace zembrit::ops
