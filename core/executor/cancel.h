#pragma once
// Canceling a job that has not started printing, for every place a user cancels from (an IPP
// client's Cancel-Job, the window). The job loop takes each job with take_job before its first
// hook; from then on the job is printing as far as a cancel is concerned.
//
//   auto outcome = executor::cancel_job(db, events, id);   // blocks on the catalogue's lock
//   if (outcome && *outcome == executor::CancelOutcome::Canceled) ...

#include <cstdint>

#include "base/error.h"
#include "context/event_sink.h"
#include "database/handle.h"

namespace zembrit::executor {

enum class CancelOutcome {
  Canceled,  // the row is "canceled" now; PrintJobEvent::Canceled was announced
  NotFound,  // no row has the id
  Started,   // taken by the job loop, or ended (completed, failed, canceled): left as it is
};

// A job that is "pending", "queued" or "held" and not taken by the job loop becomes "canceled"
// (its error cleared); it runs no hook: the loop skips it when it comes off the print queue.
Result<CancelOutcome> cancel_job(const database::Database& db, const EventSink& events, std::int64_t id);

// The job loop's claim on a job it took off the print queue, before its first hook: false when
// the job was canceled (the loop skips it), true when it is the loop's now (cancel_job refuses
// it until release_job). A job without a row (id below 1) is always the loop's.
Result<bool> take_job(const database::Database& db, std::int64_t id);
void release_job(const database::Database& db, std::int64_t id);

}  // namespace zembrit::executor
