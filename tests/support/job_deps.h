#pragma once
// The deps of job execution, of the script operations and of the job loop, filled from a test
// engine's pieces, as start-up fills them from the context: the same catalogue, registry, token,
// documents, event broadcast and print queue in each.
//
//   testing::TestEngine engine(dir.path());
//   auto deps = testing::job_loop_deps(engine);
//   boost::asio::co_spawn(io, reactor::run_job_loop(root, deps), detached);
//
// Header only, like test_engine.h.

#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "context/context.h"
#include "executor/deps.h"
#include "ops/deps.h"
#include "reactor/deps.h"
#include "reactor/kept_outcomes.h"
#include "tests/support/eventually.h"
#include "tests/support/test_engine.h"

namespace zembrit::testing {

// Every field named: the structs hold references that have no empty state.
inline executor::ExecutorDeps executor_deps(const TestEngine& engine,
                                            std::string_view endpoint = kWebServiceEndpoint) {
  return executor::ExecutorDeps{.endpoint = std::string(endpoint),
                                .user_agent = std::string(user_agent_text()),
                                .blobs_dir = engine.folders.blobs_dir,
                                .clock = engine.clock,
                                .token = engine.token,
                                .events = engine.events()};
}

inline ops::ScriptDeps script_deps(const TestEngine& engine, std::string_view endpoint = kWebServiceEndpoint) {
  return ops::ScriptDeps{.endpoint = std::string(endpoint),
                         .blobs_dir = engine.folders.blobs_dir,
                         .db = engine.db,
                         .printers = engine.printers,
                         .token = engine.token,
                         .oauth_callbacks = engine.oauth_callbacks.sender,
                         .events = engine.events(),
                         .documents = engine.documents,
                         .jobs = engine.jobs.sender};
}

inline reactor::JobLoopDeps job_loop_deps(const TestEngine& engine, std::string_view endpoint = kWebServiceEndpoint) {
  return reactor::JobLoopDeps{.db = engine.db,
                              .events = engine.events(),
                              .documents = engine.documents,
                              .jobs = engine.jobs.receiver,
                              .quit = engine.quit,
                              .execution = executor_deps(engine, endpoint),
                              .script = script_deps(engine, endpoint),
                              .kept_outcomes = reactor::kept_outcomes_path(engine.folders.db_path),
                              .jobs_running = engine.jobs_running};
}

// Ends a job loop that runs on `io` (run by `thread`) as the program's loop ends when its queue
// closes: the queue's last sender goes, the loop returns, its kept outcomes' writer with it, and
// the context runs out of work. Stopping the context instead would leave the loop's frame owned by
// the queue's waiting receive, and the frame owning the queue: memory never given back.
inline void end_job_loop(const TestEngine& engine, boost::asio::io_context& io, std::thread& thread) {
  *engine.jobs.sender->blocking_lock() = async::Sender<PrintJob>();
  if (!thread.joinable()) return;  // never started
  // A loop still busy with a job (a failed test) is stopped where it is.
  (void)eventually([&] { return io.stopped(); });
  io.stop();
  if (thread.joinable()) thread.join();
}

}  // namespace zembrit::testing
