// Releasing and cancelling jobs as the window's "Print Now" and "Cancel" do, on a real catalogue:
// which stored statuses each changes, what goes on the print queue (once per release), and what
// the job loop then passes over.

#include <gtest/gtest.h>

#include "async/channel.h"
#include "executor/job_control.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "types/job_status.h"

namespace zembrit::executor {
namespace {

struct JobControl : ::testing::Test {
  testing::TempDir dir;
  testing::TestEngine engine{dir.path()};

  std::int64_t saved(std::string status, std::optional<std::string> error = std::nullopt) {
    PrintJob job;
    job.name = status + ".pdf";
    job.printer_name = "Office";
    job.status = std::move(status);
    job.error = std::move(error);
    job.document.url = "data:application/vnd.cups-raw,RAW";
    job.via = "api";
    job.new_record = true;
    EXPECT_TRUE(database::save_print_job(engine.db, job));
    return job.id;
  }
  PrintJob stored(std::int64_t id) {
    auto job = database::get_print_job(engine.db, id);
    EXPECT_TRUE(job && *job);
    return job && *job ? **job : PrintJob{};
  }
};

TEST_F(JobControl, PrintNowQueuesAKeptOrFailedJobOncePerRelease) {
  auto [tx, rx] = async::channel<PrintJob>(8);
  auto sender = testing::shared_async(std::move(tx));
  const auto release = [&](std::int64_t id) {
    auto outcome = testing::run_task(release_job(engine.db, engine.events(), sender, id));
    EXPECT_TRUE(outcome) << outcome.error().message;
    return outcome.value_or(ReleaseOutcome::NotFound);
  };
  const auto queued_ids = [&] {
    std::vector<std::int64_t> ids;
    while (auto job = rx.try_receive()) ids.push_back(job->id);
    return ids;
  };

  const std::int64_t kept = saved("pending");
  EXPECT_EQ(release(kept), ReleaseOutcome::Queued);
  EXPECT_EQ(stored(kept).status, "queued");
  // A second click while it waits on the queue (or prints) changes nothing and sends nothing.
  EXPECT_EQ(release(kept), ReleaseOutcome::NotReleasable);
  EXPECT_EQ(queued_ids(), std::vector<std::int64_t>{kept});

  const std::int64_t failed = saved("failed", "IPP status code: ServerErrorInternalError");
  EXPECT_EQ(release(failed), ReleaseOutcome::Queued);
  EXPECT_EQ(stored(failed).status, "queued");
  EXPECT_EQ(stored(failed).error, std::nullopt);
  EXPECT_EQ(queued_ids(), std::vector<std::int64_t>{failed});
  // Failed again: each click prints it once more.
  ASSERT_TRUE(engine.db.lock()->execute("UPDATE print_jobs SET status = 'failed' WHERE id = ?", failed));
  EXPECT_EQ(release(failed), ReleaseOutcome::Queued);
  EXPECT_EQ(queued_ids(), std::vector<std::int64_t>{failed});

  for (const char* status : {"queued", "processing", "completed", "canceled"}) {
    const std::int64_t id = saved(status);
    EXPECT_EQ(release(id), ReleaseOutcome::NotReleasable) << status;
    EXPECT_EQ(stored(id).status, status);
  }
  EXPECT_EQ(release(999), ReleaseOutcome::NotFound);
  EXPECT_TRUE(queued_ids().empty());

  // A closed queue: the released job says it was not sent instead of waiting as "queued".
  { auto gone = std::move(rx); }
  const std::int64_t stranded = saved("pending");
  EXPECT_EQ(release(stranded), ReleaseOutcome::NotSent);
  EXPECT_EQ(stored(stranded).status, "failed");
  EXPECT_TRUE(stored(stranded).error.value_or("").starts_with("Failed to send print job: "));
}

TEST_F(JobControl, CancelEndsOnlyJobsThatHaveNotStartedPrinting) {
  struct Case {
    std::string status;
    CancelOutcome outcome;
    std::string status_after;
  };
  const std::vector<Case> cases = {
      {"pending", CancelOutcome::Canceled, "canceled"},  {"queued", CancelOutcome::Canceled, "canceled"},
      {"held", CancelOutcome::Canceled, "canceled"},
      {"processing", CancelOutcome::Printing, "processing"}, {"completed", CancelOutcome::Ended, "completed"},
      {"failed", CancelOutcome::Ended, "failed"},          {"canceled", CancelOutcome::Ended, "canceled"},
  };
  auto events = engine.event_sender.subscribe();
  for (const Case& c : cases) {
    const std::int64_t id = saved(c.status);
    auto outcome = cancel_job(engine.db, engine.events(), id);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, c.outcome) << c.status;
    const PrintJob job = stored(id);
    EXPECT_EQ(job.status, c.status_after) << c.status;
    if (c.outcome == CancelOutcome::Canceled) {
      EXPECT_EQ(job.error, std::string(kCanceledError));
      auto event = events.try_receive();
      ASSERT_TRUE(event);
      EXPECT_EQ(*event, AppEvent(PrintJobEvent(PrintJobEvent::Canceled{id})));
    }
    // The job loop passes over a canceled job that it finds on the queue, and only that.
    EXPECT_EQ(skips_job(engine.db, id), c.status_after == "canceled") << c.status;
  }
  EXPECT_EQ(cancel_job(engine.db, engine.events(), 999).value_or(CancelOutcome::Ended), CancelOutcome::NotFound);
  EXPECT_FALSE(skips_job(engine.db, 999));  // no row of its own
  EXPECT_FALSE(skips_job(engine.db, 0));
}

}  // namespace
}  // namespace zembrit::executor
