#pragma once
// What the job loop uses of the engine: the catalogue, the event broadcast, the documents handed
// to the hooks, the receiving end of the print queue and the quit token; job execution's deps
// and the script operations' deps, which it hands on.
//
//   reactor::spawn_job_worker(reactor::job_loop_deps(ctx), root_url);

#include <filesystem>
#include <memory>

#include "async/cancellation_token.h"
#include "async/fwd.h"
#include "async/in_flight.h"
#include "context/document_map.h"
#include "context/event_sink.h"
#include "database/handle.h"
#include "executor/deps.h"
#include "ops/deps.h"
#include "types/fwd.h"

namespace zembrit {
class AppContext;
}

namespace zembrit::reactor {

struct JobLoopDeps {
  database::Database db;
  EventSink events;
  std::shared_ptr<DocumentMap> documents;
  std::shared_ptr<async::Mutex<async::Receiver<PrintJob>>> jobs;
  // After Quit no job starts.
  async::CancellationToken quit;
  executor::ExecutorDeps execution;
  // Put into every script worker the loop creates.
  ops::ScriptDeps script;
  // Beside the catalogue: what it could not take (kept_outcomes.h). Empty: nowhere, and a job
  // whose row cannot be marked as printing is not sent.
  std::filesystem::path kept_outcomes;
  // Each job holds a ticket from its announcement to its recorded end: Quit waits for it.
  async::InFlight jobs_running;
};

// The deps of `context` as they stand now (texts and folders are copied). Every handle stays
// valid on its own: one on a member of the context keeps the context alive.
JobLoopDeps job_loop_deps(const std::shared_ptr<AppContext>& context);

}  // namespace zembrit::reactor
