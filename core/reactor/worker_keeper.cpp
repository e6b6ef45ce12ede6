/*
 * Decides before each job whether the job loop's script worker can run it, replacing a stopped or
 * missing worker with one from the factory and loading the hook script into it. ready() is the
 * entry point; pause() counts a failed attempt, sets the backoff deadline and hands back the
 * reason the job fails with. failures_, next_attempt_ and no_worker_ carry this state from job to
 * job, and ended_before_attempt_ holds the given_up_threads::ended() value seen at the last
 * attempt, so a change in it cuts a pause short.
 */
#include "reactor/worker_keeper.h"

#include <algorithm>

#include "base/given_up_threads.h"
#include "log/log.h"
#include "reactor/log_target.h"

namespace zembrit::reactor {

WorkerKeeper::WorkerKeeper(WorkerFactory factory, ops::ScriptDeps script, std::string root_url,
                           std::shared_ptr<Clock> clock, std::optional<std::string> no_worker)
    : factory_(std::move(factory)),
      script_(std::move(script)),
      root_url_(std::move(root_url)),
      clock_(clock ? std::move(clock) : Clock::system()),
      no_worker_(std::move(no_worker)),
      ended_before_attempt_(given_up_threads::ended()) {}

boost::asio::awaitable<std::optional<std::string>> WorkerKeeper::ready(executor::JobExecutor& exec) {
  std::optional<std::string> reason;
  if (exec.worker) {
    reason = exec.worker->stopped();
  } else {
    reason = no_worker_.value_or("The script worker is not available");
  }
  if (!reason) co_return std::nullopt;
  // Within the pause the job fails at once, unless a given-up runtime thread has ended since the
  // last attempt: what kept a runtime from starting may be gone.
  if (failures_ > 0 && clock_->steady_now() < next_attempt_ && given_up_threads::ended() == ended_before_attempt_) {
    co_return reason;
  }
  if (exec.worker) {
    log::warn(kTarget, "The script runtime has stopped ({}): restarting it and loading the hook script again", *reason);
  } else {
    log::warn(kTarget, "The script runtime is not running ({}): starting it and loading the hook script again", *reason);
  }
  // The stopped runtime goes first: it may hold a full script heap.
  exec.worker.reset();
  exec.capabilities.clear();
  // Taken before the attempt, so a thread that ends while this worker is being created still cuts
  // the next pause short.
  ended_before_attempt_ = given_up_threads::ended();
  auto creation = factory_(script_, root_url_);
  auto created = co_await std::move(creation);
  if (!created) {
    // Kept so that jobs within the pause fail with this same reason.
    no_worker_ = created.error().message;
    co_return pause("Failed to create the script worker", *no_worker_);
  }
  no_worker_.reset();
  exec.worker = std::move(*created);
  auto load = exec.worker->load_handler(root_url_);
  if (auto capabilities = co_await std::move(load)) exec.capabilities = std::move(*capabilities);
  if (auto again = exec.worker->stopped()) {
    co_return pause("The script runtime stopped again while the hook script was loading", *again);
  }
  failures_ = 0;
  co_return std::nullopt;
}

std::optional<std::string> WorkerKeeper::pause(std::string_view what, std::string reason) {
  ++failures_;
  // Waits 1 << (failures_ - 1) seconds with the shift held at 6: failures 1, 2 and 3 wait 1, 2 and
  // 4 s; a seventh would give 64 s and is capped at 60.
  const auto wait = std::chrono::seconds(std::min<long long>(60, 1LL << std::min(failures_ - 1, 6)));
  next_attempt_ = clock_->steady_now() + wait;
  log::error(kTarget, "{} ({}): next attempt in {} s", what, reason, wait.count());
  return reason;
}

}  // namespace zembrit::reactor
