#pragma once
// Print jobs that a stopped program left behind, taken up at the next start: accepted jobs that
// never started are printed, jobs cut off while printing are marked failed (never printed twice).
//
//   auto left = reactor::recover_jobs(db);                // before the job loop takes new work
//   async::spawn(ex, reactor::feed_recovered_jobs(job_sender, std::move(left.queued)), detached);
//
// A start that cannot write what the last run kept beside the catalogue, or its recovery, because
// another program holds the file, takes the jobs up later, in the same run, once it takes writes:
//
//   auto last = reactor::last_job_id(db);                 // the last run's jobs: ids up to this
//   async::spawn(ex, reactor::take_up_when_writable({db, clock, quit, *last, file, job_sender}), detached);

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.h"
#include "async/fwd.h"
#include "base/clock.h"
#include "base/error.h"
#include "database/handle.h"
#include "types/print_job.h"

namespace zembrit::reactor {

// The error of a job that was printing when the program stopped.
inline constexpr std::string_view kInterruptedError = "Interrupted: the program stopped while this job was printing";

// Pauses between the tries of a later take-up: 1 s, doubled up to 5 s; each try waits at most
// kTakeUpTryWait for the file.
inline constexpr std::chrono::seconds kFirstTakeUpPause{1};
inline constexpr std::chrono::seconds kLongestTakeUpPause{5};
inline constexpr std::chrono::milliseconds kTakeUpTryWait{1000};

struct RecoveredJobs {
  // Rows left "queued", in id order: to be put on the print queue again.
  std::vector<PrintJob> queued;
  // Rows left "processing", now "failed" with kInterruptedError.
  int interrupted = 0;
};

// Marks the "processing" rows failed and reads the "queued" ones, of the jobs with ids up to
// `last_id` (the jobs of earlier runs, when this run has saved jobs of its own since); logs one
// INFO line with the counts. A database failure is logged and recovers nothing (the rows stay as
// they are).
RecoveredJobs recover_jobs(const database::Database& db,
                           std::int64_t last_id = std::numeric_limits<std::int64_t>::max());
// The same, with a failure returned (not logged): a start whose catalogue is held by another
// program takes the jobs up later (take_up_when_writable).
Result<RecoveredJobs> try_recover_jobs(const database::Database& db,
                                       std::int64_t last_id = std::numeric_limits<std::int64_t>::max());

// The highest job id in the catalogue (0 when it holds none): every job saved later has a higher
// one. A read, which another program holding the file for its writes does not stop.
Result<std::int64_t> last_job_id(const database::Database& db);

// Puts the jobs on the print queue one by one, in order, each waiting for room: the queue's 32
// places never hold up the start-up, and producers take turns with it.
boost::asio::awaitable<void> feed_recovered_jobs(std::shared_ptr<async::Mutex<async::Sender<PrintJob>>> jobs_out,
                                                 std::vector<PrintJob> jobs);

struct LaterTakeUp {
  database::Database db;
  std::shared_ptr<Clock> clock;
  async::CancellationToken quit;
  // The jobs of the last run: ids up to this one.
  std::int64_t last_id = 0;
  // What the last run kept beside the catalogue (kept_outcomes.h).
  std::filesystem::path kept_file;
  std::shared_ptr<async::Mutex<async::Sender<PrintJob>>> jobs_out;
};

// For a start that could not write what the last run kept, or its recovery: tries the kept writes
// (when there are any) again after
// growing pauses on the clock until the catalogue has taken all of them (a job they say was sent
// is then recorded as printing), then recovers the jobs up to `last_id` and feeds them as a start
// does. No lock is held across a pause. At Quit it ends without recovering: the rows and the kept
// file stay for the next start.
boost::asio::awaitable<void> take_up_when_writable(LaterTakeUp take_up);

}  // namespace zembrit::reactor
