// Canceling a stored job before it starts, and the job loop's claim that ends the chance.

#include "executor/cancel.h"

#include <gtest/gtest.h>

#include "database/database.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "types/events.h"

namespace zembrit::executor {
namespace {

// The events subscriber is created with the fixture, before any test body runs, so it receives
// every event the test sends.
class CancelJob : public ::testing::Test {
 protected:
  // Each stored job carries a non-empty error, so a test can see whether cancel clears it. The
  // job's name is its status.
  PrintJob store(const std::string& status) {
    PrintJob job;
    job.name = status;
    job.printer_name = "Office";
    job.status = status;
    job.error = "an earlier error";
    job.document.path = "x.pdf";
    EXPECT_TRUE(database::save_print_job(engine.db, job));
    return job;
  }
  std::optional<PrintJob> stored(std::int64_t id) {
    auto job = database::get_print_job(engine.db, id);
    EXPECT_TRUE(job) << job.error().message;
    return job ? *job : std::nullopt;
  }
  // The job ids of the Canceled events sent so far.
  std::vector<std::int64_t> canceled_events() {
    std::vector<std::int64_t> ids;
    // Draining the receiver leaves only later events for the next call. Other event kinds and
    // other print-job events are skipped.
    while (auto event = events.try_receive())
      if (auto* job = event->get_if<PrintJobEvent>())
        if (auto* canceled = job->get_if<PrintJobEvent::Canceled>()) ids.push_back(canceled->job_id);
    return ids;
  }

  testing::TempDir dir;
  testing::TestEngine engine{dir.path()};
  async::BroadcastReceiver<AppEvent> events = engine.event_sender.subscribe();
};

// Every status is covered. The three waiting statuses become "canceled", their error cleared, with
// one Canceled event. The rest keep their status and error and send no event.
TEST_F(CancelJob, OnlyAJobThatHasNotStartedIsCanceled) {
  struct Case {
    std::string status;
    CancelOutcome outcome;
    std::string status_after;
  };
  for (const Case& c : {Case{"pending", CancelOutcome::Canceled, "canceled"},
                        Case{"queued", CancelOutcome::Canceled, "canceled"},
                        Case{"held", CancelOutcome::Canceled, "canceled"},
                        Case{"processing", CancelOutcome::Started, "processing"},
                        Case{"completed", CancelOutcome::Started, "completed"},
                        Case{"failed", CancelOutcome::Started, "failed"},
                        Case{"canceled", CancelOutcome::Started, "canceled"}}) {
    const PrintJob job = store(c.status);
    auto outcome = cancel_job(engine.db, engine.events(), job.id);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, c.outcome) << c.status;
    auto after = stored(job.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, c.status_after) << c.status;
    const bool canceled = c.outcome == CancelOutcome::Canceled;
    EXPECT_EQ(after->error.has_value(), !canceled) << c.status;
    // Because canceled_events drains, each case compares only the events its own cancel sent.
    EXPECT_EQ(canceled_events(), canceled ? std::vector<std::int64_t>{job.id} : std::vector<std::int64_t>{})
        << c.status;
  }
  // An id with no row gives NotFound, not an error.
  auto missing = cancel_job(engine.db, engine.events(), 4711);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, CancelOutcome::NotFound);
}

// Order matters here. A take makes cancel answer Started and leave the status as "queued". After
// the release, the cancel goes through, and a later take is refused.
TEST_F(CancelJob, AJobTheLoopHasTakenIsNotCanceledUntilItIsReleased) {
  const PrintJob taken = store("queued");
  auto take = take_job(engine.db, taken.id);
  ASSERT_TRUE(take);
  EXPECT_TRUE(*take);
  auto refused = cancel_job(engine.db, engine.events(), taken.id);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, CancelOutcome::Started);
  EXPECT_EQ(stored(taken.id)->status, "queued");
  release_job(engine.db, taken.id);
  EXPECT_EQ(*cancel_job(engine.db, engine.events(), taken.id), CancelOutcome::Canceled);
  // The loop does not take a canceled job.
  auto again = take_job(engine.db, taken.id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // Nor does a job without a row stop it.
  EXPECT_TRUE(*take_job(engine.db, 0));
}

}  // namespace
}  // namespace zembrit::executor
