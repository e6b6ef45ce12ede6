// Taking up the print jobs a stopped program left in the catalogue.

#include "reactor/recovery.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/channel.h"
#include "async/mutex.h"
#include "async/spawn.h"
#include "database/database.h"
#include "platform/folders.h"
#include "reactor/kept_outcomes.h"
#include "tests/support/eventually.h"
#include "tests/support/io_thread.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace zembrit::reactor {
namespace {

using namespace std::chrono_literals;

class Recovery : public ::testing::Test {
 protected:
  PrintJob save(const std::string& name, const std::string& status) {
    PrintJob job;
    job.name = name;
    job.printer_name = "Office";
    job.status = status;
    job.via = "api";
    job.document = Document::from_stored_path(name + ".txt", "text/plain");
    EXPECT_TRUE(database::save_print_job(engine.db, job));
    return job;
  }

  std::string rows() {
    auto out = testing::sqlite3_cli(engine.folders.db_path, "SELECT name, status, error FROM print_jobs ORDER BY id;");
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return out.out;
  }

  platform::ScopedKnownFolders no_folders{platform::unavailable_known_folders()};
  testing::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  testing::TestEngine engine{dir.path(), clock};
  testing::LogCapture logs;
};

TEST_F(Recovery, QueuedRowsComeBackInIdOrderAndInterruptedOnesFail) {
  save("a", "queued");
  save("printing", "processing");
  save("waits for confirmation", "pending");
  save("b", "queued");
  save("done", "completed");
  save("broke", "failed");
  save("c", "queued");

  RecoveredJobs recovered = recover_jobs(engine.db);
  std::vector<std::string> names;
  for (const PrintJob& job : recovered.queued) {
    names.push_back(job.name);
    EXPECT_EQ(job.document.path, job.name + ".txt");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(recovered.interrupted, 1);
  EXPECT_EQ(rows(),
            "a|queued|\n"
            "printing|failed|Interrupted: the program stopped while this job was printing\n"
            "waits for confirmation|pending|\n"
            "b|queued|\n"
            "done|completed|\n"
            "broke|failed|\n"
            "c|queued|\n");
  EXPECT_TRUE(logs.contains(log::Level::Info,
                            "Print jobs left by the last run: 3 queued again, 1 interrupted and marked failed"))
      << logs.text();

  // A second look finds nothing left to fail.
  EXPECT_EQ(recover_jobs(engine.db).interrupted, 0);
}

TEST_F(Recovery, ALockedCatalogueChangesNothing) {
  save("printing", "processing");
  {
    auto lock = engine.db.lock();
    ASSERT_EQ(sqlite3_busy_timeout(lock->handle(), 0), 0);
  }
  testing::SqliteSession other(engine.folders.db_path);
  ASSERT_TRUE(other.run("BEGIN EXCLUSIVE;")) << other.errors();
  RecoveredJobs recovered = recover_jobs(engine.db);
  EXPECT_TRUE(recovered.queued.empty());
  EXPECT_EQ(recovered.interrupted, 0);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to recover the print jobs of the last run: database is locked"))
      << logs.text();
  ASSERT_TRUE(other.run("ROLLBACK;"));
  EXPECT_EQ(rows(), "printing|processing|\n");
}

TEST_F(Recovery, MoreJobsThanTheQueueHoldsAreFedInAsTheyAreTaken) {
  std::vector<PrintJob> jobs;
  for (int i = 0; i < 80; ++i) jobs.push_back(save("job " + std::to_string(i), "queued"));
  boost::asio::io_context io;
  async::spawn(io, feed_recovered_jobs(engine.jobs.sender, recover_jobs(engine.db).queued), boost::asio::detached);
  std::thread runner([&io] { io.run(); });
  // The feeding task waits for room; the one who started it does not.
  auto receiver = engine.jobs.receiver->blocking_lock();
  for (const PrintJob& expected : jobs) {
    auto got = receiver->blocking_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, expected.id);
  }
  runner.join();  // the task ends after its last job
}

// A start that could not write what the last run kept (another program holds the file) takes the
// last run's jobs up in the same run: it tries again on the clock while the file is held, and once
// the kept mark is written the job it names is taken for cut off while printing and the job that
// waited is queued; a job this run saved meanwhile is left to the queue that has it.
TEST_F(Recovery, ALockedStartTakesUpTheLastRunsJobsOnceTheFileTakesWrites) {
  const PrintJob sent = save("sent", "queued");
  const PrintJob waiting = save("waiting", "queued");
  const std::filesystem::path file = kept_outcomes_path(engine.folders.db_path);
  testing::write_file(file, fmt::format("{{\"sent\":{}}}\n", sent.id));
  {
    auto lock = engine.db.lock();
    ASSERT_EQ(sqlite3_busy_timeout(lock->handle(), 20), 0);
  }
  auto other = std::make_unique<testing::SqliteSession>(engine.folders.db_path);
  ASSERT_TRUE(other->run("BEGIN EXCLUSIVE;")) << other->errors();
  ASSERT_EQ(apply_saved_outcomes(engine.db, file), 1u);
  const auto last = last_job_id(engine.db);
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(*last, waiting.id);

  async::CancellationToken quit;
  testing::IoThread io;
  async::spawn(io.io,
               take_up_when_writable({.db = engine.db, .clock = clock, .quit = quit, .last_id = *last,
                                      .kept_file = file, .jobs_out = engine.jobs.sender}),
               boost::asio::detached);
  // Held: every try fails, and the task waits on the clock for the next: 1 s first, never more
  // than its bound. A timer again after one ran shows that the try was made.
  for (const auto pause : {std::chrono::seconds(kFirstTakeUpPause), kLongestTakeUpPause, kLongestTakeUpPause,
                           kLongestTakeUpPause}) {
    ASSERT_TRUE(testing::eventually([&] { return clock->pending_timers() == 1; }));
    clock->advance(pause);
    EXPECT_EQ(clock->pending_timers(), 0u);
  }
  ASSERT_TRUE(testing::eventually([&] { return clock->pending_timers() == 1; }));
  EXPECT_EQ(rows(), "sent|queued|\nwaiting|queued|\n");

  // Let go; this run saves a job of its own, which its producer queues.
  other.reset();
  const PrintJob fresh = save("fresh", "queued");
  clock->advance(kLongestTakeUpPause);
  auto receiver = engine.jobs.receiver->blocking_lock();
  auto got = receiver->blocking_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, waiting.id);
  EXPECT_EQ(rows(), fmt::format("sent|failed|{}\nwaiting|queued|\nfresh|queued|\n", kInterruptedError));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(logs.contains(log::Level::Info,
                            "Print jobs left by the last run: 1 queued again, 1 interrupted and marked failed"))
      << logs.text();
  EXPECT_EQ(receiver->try_receive().has_value(), false) << "only the last run's job is fed";
}

// Quit before the file takes writes: the task ends, and the rows and the kept file stay for the
// next start.
TEST_F(Recovery, ALaterTakeUpEndsAtQuit) {
  const PrintJob sent = save("sent", "queued");
  const std::filesystem::path file = kept_outcomes_path(engine.folders.db_path);
  testing::write_file(file, fmt::format("{{\"sent\":{}}}\n", sent.id));
  {
    auto lock = engine.db.lock();
    ASSERT_EQ(sqlite3_busy_timeout(lock->handle(), 20), 0);
  }
  testing::SqliteSession other(engine.folders.db_path);
  ASSERT_TRUE(other.run("BEGIN EXCLUSIVE;")) << other.errors();
  ASSERT_EQ(apply_saved_outcomes(engine.db, file), 1u);
  async::CancellationToken quit;
  testing::IoThread io;
  async::spawn(io.io,
               take_up_when_writable({.db = engine.db, .clock = clock, .quit = quit, .last_id = sent.id,
                                      .kept_file = file, .jobs_out = engine.jobs.sender}),
               boost::asio::detached);
  ASSERT_TRUE(testing::eventually([&] { return clock->pending_timers() == 1; }));
  quit.cancel();
  ASSERT_TRUE(testing::eventually([&] {
    return logs.contains("Quitting: the print jobs left by the last run stay for the next start");
  })) << logs.text();
  EXPECT_EQ(clock->pending_timers(), 0u);
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace zembrit::reactor
