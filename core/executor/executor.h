#pragma once
// Job execution: what one print job goes through between "processing" and its printed end.
//
//   executor::JobExecutor exec{deps, worker, documents};
//   exec.capabilities = co_await worker->load_handler(root_url) ...;
//   auto outcome = co_await executor::execute_job(exec, job);   // error: the job failed
//
// The script worker is reached through the small ScriptWorker interface below: the real one
// runs the user's hook script in the embedded runtime, tests give a fake.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "context/document_map.h"
#include "executor/http_client.h"
#include "executor/deps.h"
#include "ipp/message.h"
#include "types/print_job.h"
#include "types/print_options.h"

namespace zembrit::executor {

// What job execution needs of the script worker. Every member is called on the job thread only.
class ScriptWorker {
 public:
  virtual ~ScriptWorker() = default;

  // Loads the hook script "index.ts" below `root_url` (a directory URL ending in "/") and
  // returns the names of the hooks it offers (empty without a script).
  virtual boost::asio::awaitable<Result<std::set<std::string>>> load_handler(std::string root_url) = 0;

  // Calls the hook `event` with the job and the extra text (null to the script when absent),
  // waiting until it has finished. The hook's failure is the error.
  virtual boost::asio::awaitable<Result<void>> call_hook(const PrintJob& job, std::string event,
                                                        std::optional<std::string> extra) = 0;

  // Worker state for the next job: a fresh handle on the engine's deps and a new
  // current-print-options cell holding `options`.
  virtual void begin_job(const PrintOptions& options) = 0;
  // The current print options as the hooks have left them.
  virtual PrintOptions print_options() = 0;

  // Why the worker can run no more scripts (its runtime stopped: process.exit, out of memory, a
  // blocked thread); nothing while it works.
  virtual std::optional<std::string> stopped() { return std::nullopt; }
};

// Prints one IPP Print-Job request in process (winprint::print_job).
using PrintFunction = std::function<Result<ipp::Message>(ipp::Message)>;

// The job worker's record as job execution sees it.
struct JobExecutor {
  ExecutorDeps deps;
  std::shared_ptr<ScriptWorker> worker;
  std::shared_ptr<DocumentMap> documents;
  // The hooks the user script offers.
  std::set<std::string> capabilities;
  // How requests are printed; winprint::print_job when empty.
  PrintFunction print;
  // Downloads and the cloud completion report.
  HttpSettings http;
  // Called just before the document goes to the spooler (the job loop records the job as
  // printing there: a job cut off before that has sent nothing and is queued again; it may wait
  // for the catalogue to take the record). An error fails the job unsent: nothing could record
  // that it was sent.
  std::function<boost::asio::awaitable<Result<void>>(const PrintJob&)> spooling;
};

// Runs the hook `event` when the script offers it (a hook it does not offer is a success),
// logging and timing it; the hook's failure is returned for the caller to judge.
boost::asio::awaitable<Result<void>> run_hook(JobExecutor& executor, std::string_view event, const PrintJob& job,
                                              std::optional<std::string> extra = std::nullopt);

// Executes one job: hooks "started", "fetch", "prepare", the document's bytes, format and page
// count, the print, then "completed" (and the cloud report) or "error". The job comes back with
// its options, document, pages and, after a failed print, its error as execution left them.
// `public_addresses_only`: the job came from another machine (FetchPlace).
boost::asio::awaitable<Result<void>> execute_job(JobExecutor& executor, PrintJob& job,
                                                 bool public_addresses_only = false);

// Tells the cloud service that the job (which has a cloud job id) has been printed. The outcome
// is only logged.
void mark_cloud_job_completed(const ExecutorDeps& deps, const PrintJob& job, const HttpSettings& http);

}  // namespace zembrit::executor
