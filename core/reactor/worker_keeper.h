#pragma once
// Keeps the job loop's script worker working, so that no job runs without the user's hooks. A
// worker whose runtime has stopped (process.exit, out of memory, a thread that never came back)
// is replaced before the next job and the hook script is loaded again; when no worker can be
// made, or the script stops the fresh runtime again while loading, each job fails with the
// reason and the next attempt waits 1 s, 2 s, 4 s, ... (at most 60 s). A given-up runtime
// thread that ends (base/given_up_threads.h) ends the wait: the next job tries at once.
//
//   WorkerKeeper keeper(factory, deps.script, root_url, clock, first_failure);
//   if (auto reason = co_await keeper.ready(exec)) ...;   // the job fails with *reason

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "executor/executor.h"
#include "ops/deps.h"
#include "reactor/job_loop.h"

namespace zembrit::reactor {

class WorkerKeeper {
 public:
  // `no_worker`: why the loop's first worker could not be made (the first job tries again).
  WorkerKeeper(WorkerFactory factory, ops::ScriptDeps script, std::string root_url, std::shared_ptr<Clock> clock,
               std::optional<std::string> no_worker = std::nullopt);

  // Nothing when the job can go ahead with the script's hooks; else why it fails.
  boost::asio::awaitable<std::optional<std::string>> ready(executor::JobExecutor& exec);

 private:
  std::optional<std::string> pause(std::string_view what, std::string reason);

  WorkerFactory factory_;
  ops::ScriptDeps script_;
  std::string root_url_;
  std::shared_ptr<Clock> clock_;
  // Why there is no worker (its creation failed); nothing while there is one.
  std::optional<std::string> no_worker_;
  int failures_ = 0;
  std::chrono::steady_clock::time_point next_attempt_{};
  // given_up_threads::ended() when the last attempt began.
  std::uint64_t ended_before_attempt_ = 0;
};

}  // namespace zembrit::reactor
