#pragma once
// The job thread's script worker: the embedded runtime running the user's hook script.

#include "ops/worker.h"
#include "reactor/job_loop.h"

namespace zembrit::reactor {

// Creates the real script worker for a scripts folder's directory URL and fills its state.
WorkerFactory default_worker_factory(ops::WorkerLimits limits = {});

}  // namespace zembrit::reactor
