#pragma once
// The job-worker thread and its job loop: every print job, from whichever producer, is taken off
// the print queue here, one at a time and in queue order, announced, run through the hooks
// "created" and "queue", executed, and recorded as "completed" or "failed".
//
// Start-up calls once:
//   reactor::spawn_job_worker(job_loop_deps(ctx), root_url);   // returns at once
// The thread lives as long as the process.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.h"
#include "async/notify_flag.h"
#include "base/clock.h"
#include "base/error.h"
#include "executor/executor.h"
#include "ops/deps.h"
#include "reactor/deps.h"

namespace zembrit::reactor {

// Creates the script worker for the scripts folder's directory URL, with its state filled with
// the deps. Called on the job thread.
using WorkerFactory = std::function<boost::asio::awaitable<Result<std::shared_ptr<executor::ScriptWorker>>>(
    ops::ScriptDeps, std::string)>;

struct JobLoopOptions {
  // The real script worker when empty.
  WorkerFactory create_worker;
  // winprint::print_job when empty.
  executor::PrintFunction print;
  executor::HttpSettings http;
  // The pauses between restarts of a script runtime that keeps stopping and between tries of an
  // outcome write; the system clock when empty.
  std::shared_ptr<Clock> clock;
};

// The loop; returns only when the print queue is closed.
boost::asio::awaitable<void> run_job_loop(std::string root_url, JobLoopDeps deps, JobLoopOptions options = {});

// The job-worker thread: a detached thread with a single-threaded io_context running the loop.
void spawn_job_worker(JobLoopDeps deps, std::string root_url, JobLoopOptions options = {});

// Records the outcome of one executed job in the database and announces it. A write that meets a
// locked or unwritable file is tried five times over 30 s (at once kept after Quit) and then kept
// in memory (Database::defer, `kept` set) and in `kept_file` until the next write that succeeds
// or the kept outcomes' writer makes it (kept_outcomes.h); a failure to record never ends the loop.
boost::asio::awaitable<void> record_outcome(const database::Database& db, const EventSink& events, PrintJob& job,
                                            const Result<void>& outcome, const Clock& clock,
                                            const async::CancellationToken& quit, const async::NotifyFlag& kept,
                                            const std::filesystem::path& kept_file);

}  // namespace zembrit::reactor
