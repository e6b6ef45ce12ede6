/*
 * Runs one named hook of a print job through the executor's script worker. An event missing from
 * the capabilities counts as success without a call, and a missing worker is an error. The outcome
 * is logged along with the elapsed time, then returned.
 */
#include <chrono>

#include "base/duration.h"
#include "executor/executor.h"
#include "executor/log_target.h"
#include "log/log.h"

namespace zembrit::executor {

boost::asio::awaitable<Result<void>> run_hook(JobExecutor& executor, std::string_view event, const PrintJob& job,
                                              std::optional<std::string> extra) {
  if (!executor.capabilities.contains(std::string(event))) {
    log::trace(kTarget, "Skipping {} handler (not in capabilities)", event);
    co_return Result<void>{};
  }
  log::trace(kTarget, "Executing {} handler", event);
  const auto start = std::chrono::steady_clock::now();
  Result<void> outcome;
  if (!executor.worker) {
    outcome = fail("The script worker is not available");
  } else {
    auto call = executor.worker->call_hook(job, std::string(event), std::move(extra));
    outcome = co_await std::move(call);
  }
  // The error goes back to the caller as well as into the log.
  if (!outcome) log::error(kTarget, "Error in {} handler: {}", event, outcome.error().message);
  log::debug(kTarget, "elapsed: {}", elapsed_text(start));
  co_return outcome;
}

}  // namespace zembrit::executor
