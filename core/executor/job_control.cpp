/*
 * Cancels and releases stored print jobs with conditional UPDATEs whose status condition is the
 * check itself, so two clicks racing each other cannot both succeed. When a write changes no row,
 * stored_status reads the row again to tell a missing job from one in another status. release_job
 * then reads the whole job, announces it as queued and sends it on the shared queue sender under
 * its async mutex; if the send fails, it rewrites the row to failed. skips_job lets the job loop
 * check a received job against the catalogue.
 */
#include "executor/job_control.h"

#include "async/channel.h"
#include "async/mutex.h"
#include "database/database.h"
#include "executor/log_target.h"
#include "log/log.h"
#include "types/events.h"
#include "types/job_status.h"

namespace zembrit::executor {

namespace {

// Gives an empty optional when no row has the id. Errors from prepare, bind, step or reading the
// column are passed on.
Result<std::optional<std::string>> stored_status(const database::Database& catalogue, std::int64_t id) {
  auto db = catalogue.lock();
  auto stmt = ZEMBRIT_TRY(db->prepare("SELECT status FROM print_jobs WHERE id = ?1"));
  ZEMBRIT_TRY(stmt.bind(1, id));
  if (!ZEMBRIT_TRY(stmt.step())) return std::optional<std::string>{};
  return std::optional<std::string>(ZEMBRIT_TRY(stmt.row().text(0)));
}

}  // namespace

Result<CancelOutcome> cancel_job(const database::Database& catalogue, const EventSink& events, std::int64_t id) {
  int changed = 0;
  {
    auto db = catalogue.lock();
    // Only pending, queued or held rows match, so a repeated cancel changes 0 rows and falls
    // through to the read below.
    changed = ZEMBRIT_TRY(db->execute(
        "UPDATE print_jobs SET status = ?, error = ?, updated_at = ? WHERE id = ? AND status IN (?, ?, ?)",
        job_status::kCanceled, kCanceledError, db.now_text(), id, job_status::kPending, job_status::kQueued,
        job_status::kHeld));
  }
  if (changed > 0) {
    log::info(kTarget, "Print job {} canceled before printing", id);
    events.send(PrintJobEvent::Canceled{id});
    return CancelOutcome::Canceled;
  }
  // No row changed: either there is no row, or its status was none of the three.
  const auto status = ZEMBRIT_TRY(stored_status(catalogue, id));
  if (!status) return CancelOutcome::NotFound;
  if (*status == job_status::kProcessing) return CancelOutcome::Printing;
  // Completed, failed, already canceled, or any other stored status.
  return CancelOutcome::Ended;
}

boost::asio::awaitable<Result<ReleaseOutcome>> release_job(database::Database catalogue, EventSink events,
                                                           std::shared_ptr<async::Mutex<async::Sender<PrintJob>>> jobs,
                                                           std::int64_t id) {
  // This is a coroutine, so each error is checked by hand and passed on with co_return.
  Result<int> changed = 0;
  {
    auto db = catalogue.lock();
    // Only pending or failed rows become queued, with the error cleared. A second release finds
    // the row queued, changes 0 rows, and sends nothing.
    changed = db->execute(
        "UPDATE print_jobs SET status = ?, error = NULL, updated_at = ? WHERE id = ? AND status IN (?, ?)",
        job_status::kQueued, db.now_text(), id, job_status::kPending, job_status::kFailed);
  }
  if (!changed) co_return std::unexpected(changed.error());
  if (*changed == 0) {
    auto status = stored_status(catalogue, id);
    if (!status) co_return std::unexpected(status.error());
    // A row in any other status is NotReleasable.
    co_return *status ? ReleaseOutcome::NotReleasable : ReleaseOutcome::NotFound;
  }
  // Read after the update, so the job sent carries the queued status and no error.
  auto job = database::get_print_job(catalogue, id);
  if (!job || !*job) {
    // Gone between the two statements (deleted): nothing to send.
    if (!job) co_return std::unexpected(job.error());
    co_return ReleaseOutcome::NotFound;
  }
  // The queued event goes out before the job reaches the queue.
  events.send(PrintJobEvent::StatusChanged{id, std::string(job_status::kQueued)});
  Result<> sent;
  {
    // The lock is held for the whole send, so concurrent releases put their jobs on the queue one
    // at a time. It is dropped at the end of the block.
    auto sender = co_await jobs->lock();
    sent = co_await sender->send(**job);
  }
  if (sent) {
    log::info(kTarget, "Print job {} released to the print queue", id);
    co_return ReleaseOutcome::Queued;
  }
  // Never queued: the row says so instead of staying "queued" for a loop that will not take it.
  const std::string reason = "Failed to send print job: " + sent.error().message;
  {
    auto db = catalogue.lock();
    // The status = queued condition leaves alone a row that something else has already moved on.
    // If this write fails, it is only logged; the outcome is still NotSent.
    if (auto marked = db->execute("UPDATE print_jobs SET status = ?, error = ?, updated_at = ? WHERE id = ? AND status = ?",
                                  job_status::kFailed, reason, db.now_text(), id, job_status::kQueued);
        !marked)
      log::error(kTarget, "Failed to record print job {} as failed (error: {}): {}", id, reason, marked.error().message);
  }
  events.send(PrintJobEvent::Failed{id, reason});
  co_return ReleaseOutcome::NotSent;
}

// Ids below 1 are never looked up: a job with id 0 has no row.
bool skips_job(const database::Database& catalogue, std::int64_t id) {
  if (id < 1) return false;
  auto status = stored_status(catalogue, id);
  // A catalogue read error counts as not skipped.
  if (!status) return false;
  return *status && **status == job_status::kCanceled;
}

}  // namespace zembrit::executor
