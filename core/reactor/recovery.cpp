/*
 * Takes up the print jobs a stopped run left in the catalogue. In one immediate transaction, rows
 * still "processing" with ids up to a bound become "failed" with the interrupted error, and
 * "queued" rows are read in id order to be queued again. recover_jobs and try_recover_jobs do this
 * once at start. take_up_when_writable repeats it after growing pauses, on the blocking pool, and
 * only once every kept write is in and the kept file is saved without them; it then feeds the
 * queued jobs to the shared sender one at a time.
 */
#include "reactor/recovery.h"

#include <algorithm>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "async/blocking.h"
#include "async/channel.h"
#include "async/mutex.h"
#include "async/sleep.h"
#include "database/database.h"
#include "database/schema.h"
#include "log/log.h"
#include "reactor/kept_outcomes.h"
#include "reactor/log_target.h"
#include "types/job_status.h"

namespace zembrit::reactor {
namespace {

// Both in one transaction: a failure leaves every row as the last run left it.
Result<RecoveredJobs> take_up_jobs(const database::Database& catalogue, std::int64_t last_id) {
  RecoveredJobs recovered;
  auto db = catalogue.lock();
  auto read = [&]() -> Result<void> {
    // IMMEDIATE takes the file's write lock up front, so a file held by another program fails
    // here, before any row changes.
    ZEMBRIT_TRY(db->execute("BEGIN IMMEDIATE"));
    recovered.interrupted = ZEMBRIT_TRY(
        db->execute("UPDATE print_jobs SET status = ?, error = ?, updated_at = ? WHERE status = ? AND id <= ?",
                    job_status::kFailed, kInterruptedError, db.now_text(), job_status::kProcessing, last_id));
    auto stmt = ZEMBRIT_TRY(db->prepare(fmt::format("SELECT {} FROM print_jobs WHERE status = ?1 AND id <= ?2 ORDER BY id",
                                                    database::kPrintJobColumns)));
    ZEMBRIT_TRY(stmt.bind(1, job_status::kQueued));
    ZEMBRIT_TRY(stmt.bind(2, last_id));
    while (ZEMBRIT_TRY(stmt.step())) {
      if (auto job = database::print_job_from_row(stmt.row())) {
        recovered.queued.push_back(std::move(*job));
      } else {
        // One unreadable row keeps its state; the others are taken up.
        log::error(kTarget, "Failed to read a queued print job: {}", job.error().message);
      }
    }
    ZEMBRIT_TRY(db->execute("COMMIT"));
    return {};
  };
  if (auto done = read(); !done) {
    // A failed BEGIN leaves no transaction, so ROLLBACK is only sent when one is open.
    if (db->in_transaction()) (void)db->execute("ROLLBACK");
    return std::unexpected(done.error());
  }
  return recovered;
}

void log_recovered(const RecoveredJobs& recovered) {
  log::info(kTarget, "Print jobs left by the last run: {} queued again, {} interrupted and marked failed",
            recovered.queued.size(), recovered.interrupted);
}

// The kept writes tried once, waiting at most kTakeUpTryWait for the connection and the file;
// true when none is left.
bool kept_writes_made(const database::Database& db) {
  if (db.deferred_count() == 0) return true;
  // A lock not obtained by the deadline counts as writes still kept, and the later take-up simply
  // tries again.
  auto lock = db.lock_until(std::chrono::steady_clock::now() + kTakeUpTryWait);
  return lock && lock->retry_deferred() == 0;
}

}  // namespace

Result<RecoveredJobs> try_recover_jobs(const database::Database& catalogue, std::int64_t last_id) {
  auto recovered = take_up_jobs(catalogue, last_id);
  if (recovered) log_recovered(*recovered);
  return recovered;
}

RecoveredJobs recover_jobs(const database::Database& catalogue, std::int64_t last_id) {
  auto recovered = try_recover_jobs(catalogue, last_id);
  if (!recovered) {
    log::error(kTarget, "Failed to recover the print jobs of the last run: {}", recovered.error().message);
    return {};
  }
  return std::move(*recovered);
}

Result<std::int64_t> last_job_id(const database::Database& catalogue) {
  auto db = catalogue.lock();
  auto stmt = ZEMBRIT_TRY(db->prepare("SELECT ifnull(max(id), 0) FROM print_jobs"));
  // An aggregate without GROUP BY yields one row even on an empty table, and ifnull turns its NULL
  // into 0.
  if (!ZEMBRIT_TRY(stmt.step())) return fail("the catalogue gave no highest job id");
  return stmt.row().int64(0);
}

boost::asio::awaitable<void> feed_recovered_jobs(std::shared_ptr<async::Mutex<async::Sender<PrintJob>>> jobs_out,
                                                 std::vector<PrintJob> jobs) {
  for (PrintJob& job : jobs) {
    // The sender stays held through the send's wait for room and is let go between jobs, so other
    // producers take turns with the feed.
    auto sender = co_await jobs_out->lock();
    auto send = sender->send(std::move(job));
    if (auto sent = co_await std::move(send); !sent) {
      log::error(kTarget, "Failed to queue a recovered print job: {}", sent.error().message);
      // A failed send ends the feed: the jobs after it are not queued in this run.
      co_return;
    }
  }
}

boost::asio::awaitable<void> take_up_when_writable(LaterTakeUp take_up) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::chrono::seconds pause = kFirstTakeUpPause;
  bool reported = false;
  for (;;) {
    // A quit ends the pause early, and the check below then returns before any database work.
    auto paused = async::sleep_for(*take_up.clock, pause) || take_up.quit.cancelled();
    (void)co_await std::move(paused);
    if (take_up.quit.is_cancelled()) {
      log::info(kTarget, "Quitting: the print jobs left by the last run stay for the next start");
      co_return;
    }
    // With the defaults, the pauses run 1, 2, 4, 5, 5 s, since 8 s is capped at
    // kLongestTakeUpPause.
    pause = std::min(pause * 2, kLongestTakeUpPause);
    // The database calls wait for the file (bounded): on the blocking pool, not on the engine's
    // workers.
    auto attempt = async::run_blocking([&]() -> std::optional<Result<RecoveredJobs>> {
      // Recovery waits for every kept write. A kept mark of a sent job must first make its row
      // "processing", so that the job is marked interrupted rather than queued and printed again.
      if (!kept_writes_made(take_up.db)) return std::nullopt;
      // Written: the file beside the catalogue lets them go.
      if (auto saved = save_kept(take_up.db, take_up.kept_file); !saved) log::error(kTarget, "{}", saved.error().message);
      return take_up_jobs(take_up.db, take_up.last_id);
    });
    std::optional<Result<RecoveredJobs>> tried = co_await std::move(attempt);
    if (!tried) continue;
    if (!*tried) {
      // Only the first failure is warned about, so a long-held file does not fill the log with one
      // line per try.
      if (!reported)
        log::warn(kTarget, "Failed to recover the print jobs of the last run: {}; trying again", tried->error().message);
      reported = true;
      continue;
    }
    log_recovered(**tried);
    auto feeding = feed_recovered_jobs(take_up.jobs_out, std::move((*tried)->queued));
    co_await std::move(feeding);
    co_return;
  }
}

}  // namespace zembrit::reactor
