#pragma once
// Print jobs that a stopped program left behind, taken up at the next start: accepted jobs that
// never started are printed, jobs cut off while printing are marked failed (never printed twice).
//
//   auto left = reactor::recover_jobs(db);                // before the job loop takes new work
//   async::spawn(ex, reactor::feed_recovered_jobs(job_sender, std::move(left.queued)), detached);

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/fwd.h"
#include "database/handle.h"
#include "types/print_job.h"

namespace zembrit::reactor {

// The error of a job that was printing when the program stopped.
inline constexpr std::string_view kInterruptedError = "Interrupted: the program stopped while this job was printing";

struct RecoveredJobs {
  // Rows left "queued", in id order: to be put on the print queue again.
  std::vector<PrintJob> queued;
  // Rows left "processing", now "failed" with kInterruptedError.
  int interrupted = 0;
};

// Marks the "processing" rows failed and reads the "queued" ones; logs one INFO line with the
// counts. A database failure is logged and recovers nothing (the rows stay as they are).
RecoveredJobs recover_jobs(const database::Database& db);

// Puts the jobs on the print queue one by one, in order, each waiting for room: the queue's 32
// places never hold up the start-up, and producers take turns with it.
boost::asio::awaitable<void> feed_recovered_jobs(std::shared_ptr<async::Mutex<async::Sender<PrintJob>>> jobs_out,
                                                 std::vector<PrintJob> jobs);

}  // namespace zembrit::reactor
