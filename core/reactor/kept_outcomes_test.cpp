// Outcomes the catalogue could not take: saved at Quit, written at the next start.

#include "reactor/kept_outcomes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "database/database.h"
#include "platform/folders.h"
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

}  // namespace
}  // namespace zembrit::reactor
