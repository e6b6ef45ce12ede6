#pragma once
// What the user does to a job that has not printed: release it (a job kept "pending" for the
// user's confirmation, or one that failed) onto the print queue, or cancel it before it prints.
// Both change the stored status with one conditional write, so a second click while the job is
// queued or printing changes nothing, and each release puts the job on the queue once.
//
//   auto released = co_await executor::release_job(db, events, jobs, id);  // "Print Now"
//   auto canceled = executor::cancel_job(db, id);                          // "Cancel"
//
// A canceled job still on the queue is passed over by the job loop (`skips_job`), and one
// canceled while its hooks run is never sent to the spooler (the loop's mark before sending
// refuses it): its row keeps "canceled". A queued job is not deleted (it is on the queue):
// it is canceled first.

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/fwd.h"
#include "base/error.h"
#include "context/event_sink.h"
#include "database/handle.h"
#include "types/fwd.h"

namespace zembrit::executor {

// The stored error of a job canceled before it printed (its status: job_status::kCanceled).
inline constexpr std::string_view kCanceledError = "Canceled before printing: nothing was sent to the printer";

enum class CancelOutcome {
  Canceled,  // it was pending, queued or held (an IPP job awaiting its document): it ends unprinted
  Printing,   // its document is at the spooler: it is not stopped, it ends as the spooler ends it
  Ended,      // completed, failed or already canceled: nothing changes
  NotFound,
};

enum class ReleaseOutcome {
  Queued,         // it was pending or failed: now queued (error cleared) and on the print queue
  NotReleasable,  // queued, printing, completed or canceled: nothing changes
  NotFound,
  NotSent,        // the queue is closed: the row says "failed" with the reason
};

// Ends a job that has not started printing as "canceled" (kCanceledError) and announces it.
Result<CancelOutcome> cancel_job(const database::Database& db, const EventSink& events, std::int64_t id);

// Puts a pending or failed job back on the print queue, through its hooks like any queued job.
boost::asio::awaitable<Result<ReleaseOutcome>> release_job(database::Database db, EventSink events,
                                                           std::shared_ptr<async::Mutex<async::Sender<PrintJob>>> jobs,
                                                           std::int64_t id);

// Whether the job loop passes over a job it received: its row says "canceled". A job without a
// row (id 0, or none of its id) or a catalogue that cannot be read: not skipped.
bool skips_job(const database::Database& db, std::int64_t id);

}  // namespace zembrit::executor
