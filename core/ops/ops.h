#pragma once
// The extension `zembrit`: the seventeen host operations in their fixed order and the script
// that builds the global API object over them.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "script/runtime.h"
#include "script/scope.h"

namespace zembrit::ops {

// Shared by the worker and its operations: how many hook calls or loads are running now. While
// one runs, the job loop waits for it, so nothing drains the print queue.
// It also holds the executor that runs the engine side of the asynchronous operations (the job
// thread's), known once the worker is first used from there.
struct WorkerActivity {
  std::atomic<int> hook_calls{0};

  void set_executor(const boost::asio::any_io_executor& executor);
  std::optional<boost::asio::any_io_executor> executor() const;

 private:
  mutable std::mutex mutex_;
  std::optional<boost::asio::any_io_executor> executor_;
};

script::Extension zembrit_extension(std::shared_ptr<WorkerActivity> activity);

}  // namespace zembrit::ops
