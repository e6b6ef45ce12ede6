#pragma once
// Whether the job loop is printing a job right now, for a Quit that lets the job finish.

#include <chrono>

namespace zembrit::reactor {

// Marks one job as in progress for its lifetime.
class JobInProgress {
 public:
  JobInProgress();
  ~JobInProgress();
  JobInProgress(const JobInProgress&) = delete;
  JobInProgress& operator=(const JobInProgress&) = delete;
};

// Waits at most `limit` until no job is in progress; true when none is.
bool wait_until_no_job(std::chrono::milliseconds limit);

}  // namespace zembrit::reactor
