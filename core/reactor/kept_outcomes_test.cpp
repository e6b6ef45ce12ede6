// Outcomes the catalogue could not take: saved at Quit, written at the next start.

#include "reactor/kept_outcomes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/file_writes.h"
#include "base/testing/faulty_files.h"
#include "database/database.h"
#include "platform/folders.h"
#include "reactor/recovery.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace zembrit::reactor {
namespace {

using namespace std::chrono_literals;

class KeptOutcomes : public ::testing::Test {
 protected:
  PrintJob save(const std::string& name) {
    PrintJob job;
    job.name = name;
    job.printer_name = "Office";
    job.status = "processing";
    job.via = "api";
    job.document = Document::from_stored_path(name + ".txt", "text/plain");
    EXPECT_TRUE(database::save_print_job(engine.db, job));
    return job;
  }

  // Keeps the outcome as the job loop does when the file cannot be written.
  void keep(PrintJob job, std::optional<std::string> error) {
    std::string form = kept_outcome_form(job, error);
    engine.db.defer(
        [job, error](database::Database::Lock& db) mutable -> Result<void> { return write_job_outcome(db, job, error); },
        std::move(form));
  }

  std::string rows() {
    auto out = testing::sqlite3_cli(engine.folders.db_path, "SELECT name, status, ifnull(error, ''), pages FROM print_jobs ORDER BY id;");
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return out.out;
  }

  platform::ScopedKnownFolders no_folders{platform::unavailable_known_folders()};
  testing::TempDir dir;
  testing::TestEngine engine{dir.path()};
  std::filesystem::path file = kept_outcomes_path(engine.folders.db_path);
  testing::LogCapture logs;
};

TEST_F(KeptOutcomes, WrittenAtQuitWhenTheFileTakesWrites) {
  PrintJob printed = save("printed");
  PrintJob broken = save("broken");
  printed.status = "completed";
  printed.pages = 3;
  printed.document.data = std::vector<std::uint8_t>(100, 'x');
  keep(printed, std::nullopt);
  keep(broken, "IPP status code: ServerErrorInternalError");
  settle_catalogue(engine.db, file, std::chrono::steady_clock::now() + 5s);
  EXPECT_EQ(engine.db.deferred_count(), 0u);
  EXPECT_EQ(rows(), "printed|completed||3\nbroken|failed|IPP status code: ServerErrorInternalError|0\n");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(engine.folders.db_path.string() + "-wal"), 0u);
}

TEST_F(KeptOutcomes, SavedAtQuitWhileLockedAndWrittenAtTheNextStart) {
  PrintJob printed = save("printed");
  PrintJob broken = save("broken");
  printed.status = "completed";
  printed.pages = 2;
  printed.document.data = std::vector<std::uint8_t>(100, 'x');
  keep(printed, std::nullopt);
  keep(broken, "Error in Windows print job: gone");
  {
    auto lock = engine.db.lock();
    ASSERT_EQ(sqlite3_busy_timeout(lock->handle(), 20), SQLITE_OK);
  }
  {
    testing::SqliteSession other(engine.folders.db_path);
    ASSERT_TRUE(other.run("BEGIN EXCLUSIVE;")) << other.errors();
    settle_catalogue(engine.db, file, std::chrono::steady_clock::now() + 200ms);
  }
  EXPECT_TRUE(logs.contains(log::Level::Warn, "2 print job outcomes could not be written to the database; kept in " +
                                                  file.string() + " for the next start"))
      << logs.text();
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string saved = testing::read_file(file);
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 2);
  EXPECT_EQ(saved.find("\"data\":["), std::string::npos) << "no document bytes";
  EXPECT_EQ(rows(), "printed|processing||0\nbroken|processing||0\n");

  // A locked start keeps them for the one after.
  {
    testing::SqliteSession other(engine.folders.db_path);
    ASSERT_TRUE(other.run("BEGIN EXCLUSIVE;")) << other.errors();
    apply_saved_outcomes(engine.db, file);
  }
  EXPECT_TRUE(logs.contains("Print job outcomes kept by the last run: 0 written, 2 still kept")) << logs.text();
  EXPECT_TRUE(std::filesystem::exists(file));

  // A line that is no outcome is dropped; the others are written and the file goes.
  testing::write_file(file, testing::read_file(file) + "not json\n");
  apply_saved_outcomes(engine.db, file);
  EXPECT_EQ(rows(), "printed|completed||2\nbroken|failed|Error in Windows print job: gone|0\n");
  EXPECT_TRUE(logs.contains("Print job outcomes kept by the last run: 2 written, 0 still kept")) << logs.text();
  EXPECT_TRUE(logs.contains(log::Level::Error, "Dropped a kept print job outcome that cannot be written: not a kept outcome"));
  EXPECT_FALSE(std::filesystem::exists(file));
  // Nothing saved: nothing to do.
  logs.clear();
  apply_saved_outcomes(engine.db, file);
  EXPECT_FALSE(logs.contains("kept by the last run"));
}


// A job sent to the printer whose row could not say so: the mark kept beside the catalogue is on
// disk at once, goes once the outcome is written, and makes the next start take the job for one
// cut off while printing; a stale mark never undoes an outcome.
TEST_F(KeptOutcomes, AMarkOfASentJobMakesTheNextStartTakeItForInterrupted) {
  PrintJob sent = save("sent");
  PrintJob printed = save("printed");
  for (PrintJob* job : {&sent, &printed}) {
    job->status = "queued";
    ASSERT_TRUE(database::save_print_job(engine.db, *job));
    ASSERT_TRUE(keep_sent_mark(engine.db, file, job->id));
  }
  EXPECT_EQ(testing::read_file(file), fmt::format("{{\"sent\":{}}}\n{{\"sent\":{}}}\n", sent.id, printed.id));
  // The second's outcome reaches the catalogue: its mark goes.
  {
    auto lock = engine.db.lock();
    printed.status = "completed";
    ASSERT_TRUE(write_job_outcome(lock, printed, std::nullopt));
  }
  EXPECT_TRUE(drop_sent_mark(engine.db, printed.id));
  EXPECT_FALSE(drop_sent_mark(engine.db, printed.id));
  ASSERT_TRUE(save_kept(engine.db, file));
  EXPECT_EQ(testing::read_file(file), fmt::format("{{\"sent\":{}}}\n", sent.id));

  // The program ends here, whatever way (its memory goes with it). A stale mark of the printed job
  // is in the file too.
  EXPECT_TRUE(drop_sent_mark(engine.db, sent.id));
  testing::write_file(file, testing::read_file(file) + fmt::format("{{\"sent\":{}}}\n", printed.id));
  EXPECT_EQ(apply_saved_outcomes(engine.db, file), 0u);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(logs.contains("Print jobs the last run sent to the printer without recording it: 1 recorded as printing"))
      << logs.text();
  RecoveredJobs recovered = recover_jobs(engine.db);
  EXPECT_TRUE(recovered.queued.empty());
  EXPECT_EQ(recovered.interrupted, 1);
  EXPECT_EQ(rows(), fmt::format("sent|failed|{}|0\nprinted|completed||0\n", kInterruptedError));
}

// The marks are the catalogue's own: a catalogue opened again on the same file (the program started
// again) starts without the marks of the one before it, so that its saves bring back no mark that
// its start has written.
TEST_F(KeptOutcomes, MarksBelongToTheCatalogueThatKeptThem) {
  const std::filesystem::path path = dir.path() / "again" / "zembrit.db";
  std::filesystem::create_directories(path.parent_path());
  const std::filesystem::path again_file = kept_outcomes_path(path);
  PrintJob job;
  job.name = "sent";
  job.printer_name = "Office";
  job.status = "queued";
  job.via = "api";
  job.document = Document::from_stored_path("sent.txt", "text/plain");
  {
    database::Database first = testing::open_test_database(path, Clock::system());
    ASSERT_TRUE(database::save_print_job(first, job));
    ASSERT_TRUE(keep_sent_mark(first, again_file, job.id));
  }
  // The first run ended with the mark kept; the file holds it.
  EXPECT_EQ(testing::read_file(again_file), fmt::format("{{\"sent\":{}}}\n", job.id));
  database::Database second = testing::open_test_database(path, Clock::system());
  EXPECT_EQ(apply_saved_outcomes(second, again_file), 0u);
  EXPECT_FALSE(std::filesystem::exists(again_file));
  ASSERT_TRUE(save_kept(second, again_file));
  EXPECT_FALSE(std::filesystem::exists(again_file)) << testing::read_file(again_file);
  // Nor does the fixture's catalogue hold it.
  ASSERT_TRUE(save_kept(engine.db, file));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A start that finds the catalogue locked keeps what it could not write (in memory and in the
// file) and says how much is left, so that the start leaves the recovery to the next one.
TEST_F(KeptOutcomes, ALockedStartKeepsTheLinesAndCountsThem) {
  PrintJob sent = save("sent");
  sent.status = "queued";
  ASSERT_TRUE(database::save_print_job(engine.db, sent));
  testing::write_file(file, fmt::format("{{\"sent\":{}}}\n", sent.id));
  {
    auto lock = engine.db.lock();
    ASSERT_EQ(sqlite3_busy_timeout(lock->handle(), 20), SQLITE_OK);
  }
  {
    testing::SqliteSession other(engine.folders.db_path);
    ASSERT_TRUE(other.run("BEGIN EXCLUSIVE;")) << other.errors();
    EXPECT_EQ(apply_saved_outcomes(engine.db, file), 1u);
  }
  EXPECT_EQ(engine.db.deferred_count(), 1u);
  EXPECT_EQ(testing::read_file(file), fmt::format("{{\"sent\":{}}}\n", sent.id));
  EXPECT_EQ(engine.db.retry_deferred(), 0u);
  ASSERT_TRUE(save_kept(engine.db, file));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(rows(), "sent|processing||0\n");
}

// Quit settles the catalogue within its deadline however long the database is held: by another
// program (whose lock the connection would wait a minute for), or by another operation of this
// one. What is still kept is saved for the next start.
TEST_F(KeptOutcomes, QuitSettlesWithinItsDeadlineHoweverLongTheDatabaseIsHeld) {
  PrintJob printed = save("printed");
  printed.status = "completed";
  keep(printed, std::nullopt);
  {
    auto lock = engine.db.lock();
    ASSERT_EQ(sqlite3_busy_timeout(lock->handle(), 60'000), SQLITE_OK);
  }
  {
    SCOPED_TRACE("another program");
    testing::SqliteSession other(engine.folders.db_path);
    ASSERT_TRUE(other.run("BEGIN EXCLUSIVE;")) << other.errors();
    const auto start = std::chrono::steady_clock::now();
    settle_catalogue(engine.db, file, start + 200ms);
    // Far below one of the minute-long waits the connection would make without the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_TRUE(logs.contains(log::Level::Warn, "1 print job outcomes could not be written to the database; kept in " +
                                                    file.string() + " for the next start"))
        << logs.text();
    EXPECT_TRUE(logs.contains(log::Level::Warn,
                              "Failed to move the database's write-ahead log into its file: database is locked"))
        << logs.text();
  }
  {
    // The connection's own wait is as it was.
    auto lock = engine.db.lock();
    auto stmt = lock->prepare("PRAGMA busy_timeout");
    ASSERT_TRUE(stmt && *stmt->step());
    EXPECT_EQ(*stmt->row().int64(0), 60'000);
  }
  {
    SCOPED_TRACE("another operation of this program");
    logs.clear();
    std::promise<void> release;
    std::promise<void> held;
    std::thread holder([&] {
      auto lock = engine.db.lock();
      held.set_value();
      (void)release.get_future().wait_for(60s);
    });
    held.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    settle_catalogue(engine.db, file, start + 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    release.set_value();
    holder.join();
    EXPECT_TRUE(logs.contains(log::Level::Warn, "The database was still in use when the time to quit was up")) << logs.text();
    EXPECT_TRUE(logs.contains(log::Level::Warn, "Failed to move the database's write-ahead log into its file: the "
                                                "connection was in use until the time was up"))
        << logs.text();
  }
  EXPECT_EQ(testing::read_file(file).find("\"sent\""), std::string::npos);
  apply_saved_outcomes(engine.db, file);
  EXPECT_EQ(rows(), "printed|completed||0\n");
}

// The file beside the catalogue is what a crash leaves: a save reaches the disk before it takes
// the file's name, and a save the disk refuses (a failing sync, a full disk) fails and leaves the
// file as the last save wrote it; the mark that could not be kept is not kept in memory either.
TEST_F(KeptOutcomes, AKeptFileIsOnDiskBeforeItsNameOrLeftAsItWas) {
  PrintJob first = save("first");
  ASSERT_TRUE(keep_sent_mark(engine.db, file, first.id));
  const std::string before = testing::read_file(file);
  const std::string temporary = file.string() + ".new";
  struct Case {
    const char* what;
    void (*plant)(files::testing::FaultyFileSystem&);
    const char* error;  // nullptr: saved
  } cases[] = {
      {"a failing sync", [](files::testing::FaultyFileSystem& f) { f.fail_sync(EIO); }, "Input/output error"},
      {"a full disk", [](files::testing::FaultyFileSystem& f) { f.set_room(4); }, "No space left on device"},
      {"short writes", [](files::testing::FaultyFileSystem& f) { f.set_most_per_write(1); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto faulty = std::make_shared<files::testing::FaultyFileSystem>();
    files::ScopedFileSystem use{faulty};
    c.plant(*faulty);
    PrintJob next = save(std::string("next after ") + c.what);
    auto kept = keep_sent_mark(engine.db, file, next.id);
    if (c.error) {
      ASSERT_FALSE(kept);
      EXPECT_EQ(kept.error().message, "Failed to write " + temporary + ": " + c.error);
      EXPECT_EQ(testing::read_file(file), before);
      EXPECT_FALSE(std::filesystem::exists(temporary));
      EXPECT_FALSE(drop_sent_mark(engine.db, next.id));
      continue;
    }
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(testing::read_file(file), before + fmt::format("{{\"sent\":{}}}\n", next.id));
    const auto calls = faulty->calls();
    const auto synced = std::find(calls.begin(), calls.end(), "sync " + temporary);
    const auto renamed = std::find(calls.begin(), calls.end(), "rename " + temporary + " " + file.string());
    ASSERT_NE(renamed, calls.end()) << ::testing::PrintToString(calls);
    EXPECT_LT(synced, renamed) << ::testing::PrintToString(calls);
    EXPECT_NE(std::find(renamed, calls.end(), "sync folder " + file.parent_path().string()), calls.end())
        << ::testing::PrintToString(calls);
  }
}

}  // namespace
}  // namespace zembrit::reactor
