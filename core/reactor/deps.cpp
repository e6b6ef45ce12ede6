/*
 * Gathers the job loop's dependencies from the shared application context into one JobLoopDeps.
 */
#include "reactor/deps.h"

#include "context/context.h"
#include "reactor/kept_outcomes.h"

namespace zembrit::reactor {

JobLoopDeps job_loop_deps(const std::shared_ptr<AppContext>& context) {
  // kept_outcomes is computed from db_path, so the file follows wherever the catalogue is stored.
  return JobLoopDeps{
      .db = context->db,
      .events = context->events(),
      .documents = context->documents,
      .jobs = context->job_receiver,
      .quit = context->quit_token,
      .execution = executor::executor_deps(context),
      .script = ops::script_deps(context),
      .kept_outcomes = kept_outcomes_path(context->db_path),
      .jobs_running = context->jobs_running,
  };
}

}  // namespace zembrit::reactor
