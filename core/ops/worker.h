#pragma once
// The script worker as the job engine sees it: creation, the four state slots, the Executor
// record, loading the user's hook script and calling one hook. No V8 or Node header comes in
// through here.
//
//   auto worker = co_await reactor::create_worker(scripts_url, co_await asio::this_coro::executor);
//   ops::fill_state(**worker, context);                       // the four slots, before loading
//   executor::Executor exec{context, *worker, context->documents, {}};
//   co_await executor::load_handler(exec, scripts_url);       // fills exec.capabilities
//   co_await executor::call_hook(job, exec.worker, "created", std::nullopt);
//
// Threading: the runtime runs on a thread of its own. Every awaitable here hands its whole work
// to that thread once and resumes the awaiting coroutine on the awaiting coroutine's executor.
// `ops_executor`, given at creation, is where the asynchronous operations of scripts run their
// engine work (database, print queue, events): the job thread's io_context. Scripts' timers
// and sockets keep running between calls.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/mutex.h"
#include "base/error.h"
#include "script/state_store.h"
#include "types/records.h"

namespace zembrit {
class AppContext;
struct DocumentMap;
}  // namespace zembrit

namespace zembrit::script {
class Runtime;
}

namespace zembrit::ops {

struct WorkerActivity;
struct WorkerJs;

// State slot 2: the print options of the job being executed, shared with job execution.
struct CurrentPrintOptions {
  std::mutex mutex;
  PrintOptions options;
};

// Limits on script code; the defaults are the program's.
struct WorkerLimits {
  // Script code that keeps the runtime's thread this long without returning to its event loop is
  // stopped (the call or timer fails; the worker lives on).
  std::chrono::milliseconds busy_limit{30'000};
  // A hook call or module load whose promise has not settled by then fails.
  std::chrono::milliseconds settle_limit{600'000};
};

// The script worker: one embedded runtime carrying the `zembrit` extension.
class Worker {
 public:
  Worker(std::unique_ptr<script::Runtime> runtime, std::shared_ptr<WorkerActivity> activity,
         std::unique_ptr<WorkerJs> js, WorkerLimits limits);
  Worker(Worker&&) noexcept;
  Worker& operator=(Worker&&) noexcept;
  ~Worker();

  // The typed state store the operations read (safe from any thread).
  script::StateStore& state();
  const std::string& main_module() const;
  const WorkerLimits& limits() const { return limits_; }

  // The runtime layer below (inside core/ops and tests only: its header brings V8).
  script::Runtime& runtime() { return *runtime_; }

  // Calls hook `event` (see executor::call_hook); the caller holds the worker's mutex.
  boost::asio::awaitable<Result<>> call_hook(const PrintJob& job, std::string_view event,
                                             std::optional<std::string> extra);

  // Imports `specifier` (resolved against the main module) and waits until its evaluation has
  // settled; the error is the load or evaluation failure.
  boost::asio::awaitable<Result<>> evaluate_module(std::string specifier);
  // Runs a classic script (as "[native]"); when its value is a promise, waits until it settles.
  boost::asio::awaitable<Result<>> await_script(std::string source);

 private:
  std::unique_ptr<script::Runtime> runtime_;
  std::shared_ptr<WorkerActivity> activity_;
  std::unique_ptr<WorkerJs> js_;
  WorkerLimits limits_;
};

using SharedWorker = std::shared_ptr<async::Mutex<Worker>>;

// Puts the four slots into a new worker: the context, default print options, the context's
// documents map and the context's print-queue sender.
void fill_state(Worker& worker, const std::shared_ptr<AppContext>& context);
// Job execution, per job: a fresh context reference and a fresh options value holding `options`.
void set_job_state(Worker& worker, const std::shared_ptr<AppContext>& context, const PrintOptions& options);
// A copy of the current print options (slot 2); the defaults when the slot is empty.
PrintOptions current_print_options(Worker& worker);

}  // namespace zembrit::ops

namespace zembrit::reactor {

// Builds and bootstraps the script worker for `main_module` (the scripts folder's URL, ending in
// "/"). The extension script has run when this returns.
boost::asio::awaitable<Result<ops::SharedWorker>> create_worker(std::string main_module,
                                                                boost::asio::any_io_executor ops_executor,
                                                                ops::WorkerLimits limits = {});

}  // namespace zembrit::reactor

namespace zembrit::executor {

// The job worker's record.
struct Executor {
  std::shared_ptr<AppContext> context;
  ops::SharedWorker worker;
  std::shared_ptr<DocumentMap> documents;
  std::set<std::string> capabilities;
};

// Loads "index.ts" of `root_url` (after the built-in hook module) and records the hooks it
// offers in `executor.capabilities`; returns them too.
boost::asio::awaitable<Result<std::set<std::string>>> load_handler(Executor& executor, std::string root_url);

// Calls hook `event` of the loaded script with the job's script form and `extra`, and waits
// until the hook's promise settles. A missing hook (or no script) is a quiet success.
boost::asio::awaitable<Result<>> call_hook(const PrintJob& job, const ops::SharedWorker& worker,
                                           std::string_view event, std::optional<std::string> extra);

}  // namespace zembrit::executor
