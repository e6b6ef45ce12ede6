#include "reactor/recovery.h"

#include <fmt/format.h>

#include "async/channel.h"
#include "async/mutex.h"
#include "database/database.h"
#include "database/schema.h"
#include "log/log.h"
#include "reactor/log_target.h"
#include "types/job_status.h"

namespace zembrit::reactor {

RecoveredJobs recover_jobs(const database::Database& catalogue) {
  RecoveredJobs recovered;
  {
    auto db = catalogue.lock();
    // Both in one transaction: a failure leaves every row as the last run left it.
    auto read = [&]() -> Result<void> {
      ZEMBRIT_TRY(db->execute("BEGIN IMMEDIATE"));
      recovered.interrupted = ZEMBRIT_TRY(
          db->execute("UPDATE print_jobs SET status = ?, error = ?, updated_at = ? WHERE status = ?",
                      job_status::kFailed, kInterruptedError, db.now_text(), job_status::kProcessing));
      auto stmt = ZEMBRIT_TRY(db->prepare(
          fmt::format("SELECT {} FROM print_jobs WHERE status = ?1 ORDER BY id", database::kPrintJobColumns)));
      ZEMBRIT_TRY(stmt.bind(1, job_status::kQueued));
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
      if (db->in_transaction()) (void)db->execute("ROLLBACK");
      log::error(kTarget, "Failed to recover the print jobs of the last run: {}", done.error().message);
      return {};
    }
  }
  log::info(kTarget, "Print jobs left by the last run: {} queued again, {} interrupted and marked failed",
            recovered.queued.size(), recovered.interrupted);
  return recovered;
}

boost::asio::awaitable<void> feed_recovered_jobs(std::shared_ptr<async::Mutex<async::Sender<PrintJob>>> jobs_out,
                                                 std::vector<PrintJob> jobs) {
  for (PrintJob& job : jobs) {
    auto sender = co_await jobs_out->lock();
    auto send = sender->send(std::move(job));
    if (auto sent = co_await std::move(send); !sent) {
      log::error(kTarget, "Failed to queue a recovered print job: {}", sent.error().message);
      co_return;
    }
  }
}

}  // namespace zembrit::reactor
