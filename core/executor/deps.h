#pragma once
// What job execution uses of the engine: the cloud service's address and the User-Agent, the
// blob folder, the clock of the catalogue's timestamps, the OAuth token and the event broadcast.
//
// Start-up fills them into the job loop's deps (reactor::job_loop_deps), and the loop builds its
// executor from those:
//   executor::JobExecutor exec{deps.execution, worker, deps.documents, capabilities, print, http, spooling};

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "context/event_sink.h"
#include "context/settings_cells.h"

namespace zembrit {
class AppContext;
}

namespace zembrit::executor {

struct ExecutorDeps {
  // The cloud print service: https, host only, no trailing slash.
  std::string endpoint;
  std::string user_agent;
  // Local copies of the jobs' documents.
  std::filesystem::path blobs_dir;
  // The catalogue's clock: the cloud report's time of printing.
  std::shared_ptr<Clock> clock;
  std::shared_ptr<OAuthToken> token;
  EventSink events;
};

// The deps of `context` as they stand now (texts and folders are copied). Every handle stays
// valid on its own: one on a member of the context keeps the context alive.
ExecutorDeps executor_deps(const std::shared_ptr<AppContext>& context);

}  // namespace zembrit::executor
