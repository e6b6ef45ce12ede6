#pragma once
// The script worker as the job engine sees it: creation, the four state slots, loading the
// user's hook script and calling one hook. No V8 or Node header comes in through here.
//
//   auto worker = reactor::create_worker(scripts_url);        // on the job thread
//   ops::fill_state(*(*worker)->try_lock(), deps);            // the four slots, before loading
//   auto capabilities = co_await ops::load_handler(*worker, scripts_url);
//   co_await ops::call_hook(job, *worker, "created", std::nullopt);
//
// Threading: the runtime runs on a thread of its own, with its own event loop (scripts' timers
// and sockets run between and during calls). Each awaitable here hands its whole work to that
// thread once and resumes the awaiting coroutine on the awaiting coroutine's executor. The
// engine side of the scripts' asynchronous operations (database, print queue, events) runs on
// the executor of the coroutine that first loads or calls a hook: the job thread's io_context.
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
#include "ops/deps.h"
#include "platform/unique_fd.h"
#include "script/state_store.h"
#include "types/records.h"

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
  // Script code that keeps the runtime's thread this long from its event loop (computing, or
  // blocked as in Atomics.wait) is stopped (the call or timer fails; the worker lives on).
  std::chrono::milliseconds busy_limit{30'000};
  // When stopped code has not returned after this much longer (a blocking system call), the
  // worker's runtime is given up: it counts as stopped and the job engine starts a fresh one.
  std::chrono::milliseconds stuck_limit{5'000};
  // A hook call or module load whose promise has not settled by then fails.
  std::chrono::milliseconds settle_limit{600'000};
  // A document with more bytes than this goes to the hooks without its `data` list (each byte
  // takes 8 bytes of script heap as a list). Nothing: a 32nd of the script heap limit.
  std::optional<std::size_t> hook_data_limit;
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
  // Why the runtime has stopped (process.exit, out of memory, a thread that never came back);
  // nothing while it runs.
  std::optional<std::string> stopped() const;

  // The runtime layer below (inside core/ops and tests only: its header brings V8).
  script::Runtime& runtime() { return *runtime_; }

  // Loads "index.ts" of `root_url` (after the built-in hook module) and returns the hooks it
  // offers. The caller holds the worker's mutex (see ops::load_handler).
  boost::asio::awaitable<Result<std::set<std::string>>> load_handler(std::string root_url);
  // Calls hook `event` of the loaded script with the job's script form and `extra` (null when
  // absent) and waits until the hook's promise settles. A missing hook (or no script) is a
  // quiet success. The caller holds the worker's mutex (see ops::call_hook).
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
  // The job whose document was last left out of its hooks' job (one warning per job).
  std::optional<std::int64_t> data_left_out_for_;
};

using SharedWorker = std::shared_ptr<async::Mutex<Worker>>;

// Puts the four slots into a new worker: the engine's deps, default print options, the
// documents map and the print-queue sender.
void fill_state(Worker& worker, const ScriptDeps& deps);
// Job execution, per job: a fresh reference to the engine's deps and a fresh options value
// holding `options`.
void set_job_state(Worker& worker, std::shared_ptr<const ScriptDeps> deps, const PrintOptions& options);
// The engine's deps in slot 1; nothing when the slot is empty.
std::shared_ptr<const ScriptDeps> engine_deps(Worker& worker);
// A copy of the current print options (slot 2); the defaults when the slot is empty.
PrintOptions current_print_options(Worker& worker);

// The two uses of the worker by the job thread, each under the worker's mutex.
boost::asio::awaitable<Result<std::set<std::string>>> load_handler(const SharedWorker& worker, std::string root_url);
boost::asio::awaitable<Result<>> call_hook(const PrintJob& job, const SharedWorker& worker, std::string_view event,
                                           std::optional<std::string> extra);

}  // namespace zembrit::ops

namespace zembrit::windows_fix {

// The null device opened for reading and writing, close-on-exec (not inherited by children);
// nothing when it cannot be opened.
std::optional<platform::UniqueFd> open_nul_handle();

}  // namespace zembrit::windows_fix

namespace zembrit::reactor {

// Builds and bootstraps the script worker for `main_module` (the scripts folder's URL, ending in
// "/"). The extension script has run when this returns; the state slots are still empty.
Result<ops::SharedWorker> create_worker(std::string main_module, ops::WorkerLimits limits = {});

}  // namespace zembrit::reactor
