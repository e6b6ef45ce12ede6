/*
 * Cancels stored print jobs that have not started, and keeps the job loop's claim on jobs.
 * cancel_job, take_job and release_job each read or change state within one hold of db.lock(), so
 * a cancel and a take see each other's result. cancel_job turns only a waiting, unclaimed job into
 * "canceled". take_job refuses a canceled job and otherwise claims it until release_job.
 */
#include "executor/cancel.h"

#include "database/sqlite.h"
#include "executor/log_target.h"
#include "log/log.h"
#include "types/events.h"
#include "types/job_status.h"

namespace zembrit::executor {

Result<CancelOutcome> cancel_job(const database::Database& db, const EventSink& events, std::int64_t id) {
  {
    auto lock = db.lock();
    auto stmt = ZEMBRIT_TRY(lock->prepare("SELECT status FROM print_jobs WHERE id = ?1"));
    ZEMBRIT_TRY(stmt.bind_int64(1, id));
    if (!ZEMBRIT_TRY(stmt.step())) return CancelOutcome::NotFound;
    // A NULL status reads as "", which matches no waiting status, so it yields Started.
    const std::string status = ZEMBRIT_TRY(stmt.row().text_or_empty(0));
    const bool waiting = status == job_status::kPending || status == job_status::kQueued || status == job_status::kHeld;
    if (!waiting || lock.job_taken(id)) return CancelOutcome::Started;
    ZEMBRIT_TRY(lock->execute("UPDATE print_jobs SET status = ?, error = NULL, updated_at = ? WHERE id = ?",
                              job_status::kCanceled, lock.now_text(), id));
  }
  log::info(kTarget, "Print job {} canceled", id);
  events.send(PrintJobEvent::Canceled{id});
  return CancelOutcome::Canceled;
}

Result<bool> take_job(const database::Database& db, std::int64_t id) {
  // An id below 1 has no row: it is the loop's without a lookup, and no claim is recorded.
  if (id < 1) return true;
  auto lock = db.lock();
  auto stmt = ZEMBRIT_TRY(lock->prepare("SELECT status FROM print_jobs WHERE id = ?1"));
  ZEMBRIT_TRY(stmt.bind_int64(1, id));
  if (ZEMBRIT_TRY(stmt.step()) && ZEMBRIT_TRY(stmt.row().text_or_empty(0)) == job_status::kCanceled) return false;
  lock.take_job(id);
  return true;
}

void release_job(const database::Database& db, std::int64_t id) {
  if (id < 1) return;
  db.lock().release_job(id);
}

}  // namespace zembrit::executor
