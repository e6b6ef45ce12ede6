#include "reactor/job_activity.h"

#include <condition_variable>
#include <mutex>

namespace zembrit::reactor {
namespace {

struct Activity {
  std::mutex mutex;
  std::condition_variable idle;
  int jobs = 0;
};

// Never destroyed: the job thread may still finish a job while the process exits.
Activity& activity() {
  static Activity* a = new Activity;
  return *a;
}

}  // namespace

JobInProgress::JobInProgress() {
  std::lock_guard lock(activity().mutex);
  ++activity().jobs;
}

JobInProgress::~JobInProgress() {
  {
    std::lock_guard lock(activity().mutex);
    --activity().jobs;
  }
  activity().idle.notify_all();
}

bool wait_until_no_job(std::chrono::milliseconds limit) {
  std::unique_lock lock(activity().mutex);
  return activity().idle.wait_for(lock, limit, [] { return activity().jobs == 0; });
}

}  // namespace zembrit::reactor
