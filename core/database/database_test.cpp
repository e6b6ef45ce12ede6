// The catalogue operations on a real file: round trips, list filters, faults, two handles.

#include "database/database.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include "base/testing/faulty_files.h"
#include "log/log.h"
#include "tests/support/eventually.h"
#include "tests/support/faulty_disk.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"

namespace zembrit::database {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every test gets a fresh catalogue file in its own temporary folder and a manual clock. Every
// time an operation writes comes from that clock, so a test can compare stored times with now()
// and move them forward on purpose with advance().
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Passing clock_ makes the handle write the manual clock's times. A failed open stops the test
    // here, before any test body touches db_.
    auto opened = open(path_, clock_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    // db_ is an optional because a Database is only obtained from open's Result; the handle is
    // moved in, so later reads go through *db_.
    db_.emplace(std::move(*opened));
  }

  // The text the catalogue stores for the clock's current time. It matches a stored time only
  // while the clock has not moved since the save.
  std::string now() const { return rfc3339(clock_->now()); }

  // Reads the file through the sqlite3 command-line tool, a connection outside the handle, so a
  // check sees raw column values and committed rows only. A nonzero exit is recorded as a failure,
  // but the output is still returned.
  std::string cli(const std::string& sql) {
    auto result = testing::sqlite3_cli(path_, sql);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }

  // Saves a printer with only a name, model and state, and returns the copy carrying its new row
  // id. When the save fails, the failure is recorded and the unsaved printer (id 0) is returned,
  // so the test can go on.
  Printer saved_printer(const std::string& name) {
    Printer printer;
    printer.name = name;
    printer.model = "Model " + name;
    printer.state = "idle";
    auto saved = save_printer(*db_, printer);
    EXPECT_TRUE(saved.has_value()) << saved.error().message;
    return saved.value_or(printer);
  }

  // A job with every stored field filled and id left at its default, so that save_print_job
  // inserts it. The document's url and path differ on purpose: only the path is stored, and the
  // url read back is rebuilt from it.
  PrintJob job_named(const std::string& name) {
    PrintJob job;
    job.name = name;
    job.printer_name = "P";
    job.status = "queued";
    job.document.url = "https://example.com/" + name + ".pdf";
    job.document.path = "blobs/" + name + ".pdf";
    job.document.mime_type = "application/pdf";
    job.document.data = std::vector<std::uint8_t>{37, 80, 68};
    job.via = "api";
    return job;
  }

  // With no filters and limit false, this is every row, newest first. An error is recorded and
  // yields an empty vector.
  std::vector<PrintJob> all_jobs() {
    auto jobs = list_print_jobs(*db_, std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(jobs.has_value()) << jobs.error().message;
    return jobs.value_or(std::vector<PrintJob>{});
  }

  // What a stored job reads back as: the document rebuilt from its path.
  static PrintJob as_stored(PrintJob job) {
    job.document = Document::from_stored_path(job.document.path, job.document.mime_type);
    job.new_record = false;
    return job;
  }

  testing::TempDir dir_;
  // dir_ is declared before path_ because members are initialized in declaration order; path_
  // needs the folder to exist first.
  std::filesystem::path path_ = dir_ / "zembrit.db";
  // The clock starts at a fixed 1'700'000'000 seconds after the epoch and moves only when a test
  // calls advance.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(Clock::time_point{seconds{1'700'000'000}});
  std::optional<Database> db_;
};

TEST_F(DatabaseTest, TheCatalogueFileIsPrivate) {
  // Masking with perms::all drops any special bits, so only the nine permission bits are compared:
  // the owner may read and write, nobody else may do anything.
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// ---- print jobs ----

TEST_F(DatabaseTest, SaveInsertsThenUpdatesWithoutTouchingViaAndCreatedAt) {
  // The printer row must exist because printer_id is a foreign key; a job naming a missing printer
  // id is refused.
  const Printer p = saved_printer("P");
  PrintJob job = job_named("a");
  job.printer_id = p.id;
  job.preset_name = "S";
  job.error = "none";
  job.pages = 3;
  job.options.copies = 4;
  job.options.collate = true;
  job.options.media_size = "Letter";
  job.options.scale = 80;
  // The id is below 1, so this is an insert. It sets id to at least 1 and sets both times to the
  // same now().
  ASSERT_TRUE(save_print_job(*db_, job).has_value());
  EXPECT_GE(job.id, 1);
  EXPECT_EQ(job.created_at, now());
  EXPECT_EQ(job.updated_at, now());
  // Comparing whole jobs shows that every field round trips, options included, apart from what
  // as_stored rebuilds.
  ASSERT_EQ(all_jobs(), std::vector<PrintJob>{as_stored(job)});

  const std::string created = job.created_at;
  // Moving the clock 1500 ms makes updated_at differ from created_at, and gives it a fraction.
  clock_->advance(milliseconds{1500});
  job.name = "renamed";
  job.status = "completed";
  job.error.reset();
  job.via = "ui";  // not stored by an update
  // A created_at passed to an update is not written, so the expected row below keeps the first
  // save's value.
  job.created_at = "ignored";
  job.options.duplex = true;
  ASSERT_TRUE(save_print_job(*db_, job).has_value());
  // The 1500 ms shows up as a .500 fraction; the times must keep milliseconds. Times on whole
  // seconds are written without any fraction, as the printer round trip shows.
  EXPECT_EQ(job.updated_at, "2023-11-14T22:13:21.500+00:00");

  PrintJob expected = as_stored(job);
  // via returns to the inserted value because an update never writes that column.
  expected.via = "api";
  expected.created_at = created;
  EXPECT_EQ(all_jobs(), std::vector<PrintJob>{expected});
}

TEST_F(DatabaseTest, GetPrintJobReadsOneRowById) {
  PrintJob a = job_named("a");
  PrintJob b = job_named("b");
  b.error = "Failed to print";
  b.cloud_job_id = 77;
  ASSERT_TRUE(save_print_job(*db_, a).has_value());
  ASSERT_TRUE(save_print_job(*db_, b).has_value());
  // This looks up the second of two rows, so the lookup goes by id and not by row position; its
  // error text and cloud id also round trip.
  auto got = get_print_job(*db_, b.id);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, as_stored(b));
  // An id with no row is a success holding nullopt, not an error.
  auto none = get_print_job(*db_, b.id + 100);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(none->has_value());
}

// A save with id 0 whose cloud_job_id is already stored takes that row's id and updates it. The
// name changes, while via and created_at stay those of the first save.
TEST_F(DatabaseTest, SaveWithAKnownCloudIdUpdatesThatRow) {
  PrintJob first = job_named("cloud");
  first.via = "cloud";
  first.cloud_job_id = 4242;
  ASSERT_TRUE(save_print_job(*db_, first).has_value());

  // Five seconds pass so that the update's updated_at is distinguishable from the first save's
  // created_at.
  clock_->advance(seconds{5});
  PrintJob again = job_named("cloud again");
  again.id = 0;
  again.cloud_job_id = 4242;
  again.via = "api";
  ASSERT_TRUE(save_print_job(*db_, again).has_value());
  // The id written back into `again` is the existing row's, so a second save of `again` would
  // update that same row.
  EXPECT_EQ(again.id, first.id);

  auto jobs = all_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, "cloud again");
  EXPECT_EQ(jobs[0].via, std::optional<std::string>("cloud"));
  EXPECT_EQ(jobs[0].created_at, first.created_at);
  EXPECT_EQ(jobs[0].updated_at, now());
}

// An update of an id without a row fails for jobs, printers and presets alike, with a message that
// names the kind and the id. Nothing is inserted instead.
TEST_F(DatabaseTest, AnUpdateOfAnIdWithoutARowIsAnError) {
  saved_printer("kept");
  PrintJob job = job_named("ghost");
  job.id = 999;
  auto saved_job = save_print_job(*db_, job);
  ASSERT_FALSE(saved_job.has_value());
  EXPECT_EQ(saved_job.error().message, "no print job with id 999");
  // A failed save writes nothing back into the job: updated_at keeps its empty default.
  EXPECT_EQ(job.updated_at, "");  // nothing written into the job

  Printer printer;
  printer.id = -3;  // not 0, so an update
  printer.name = "kept";
  auto saved_printer_result = save_printer(*db_, printer);
  ASSERT_FALSE(saved_printer_result.has_value());
  EXPECT_EQ(saved_printer_result.error().message, "no printer with id -3");

  PrintPreset preset;
  preset.id = 12;
  auto saved_preset = save_preset(*db_, preset);
  ASSERT_FALSE(saved_preset.has_value());
  EXPECT_EQ(saved_preset.error().message, "no preset with id 12");

  // No job or preset row appeared. The printer named "kept" still has its model, so the failed
  // update by id left the row of the same name alone.
  EXPECT_EQ(cli("SELECT (SELECT count(*) FROM print_jobs), (SELECT count(*) FROM presets), "
                "(SELECT model FROM printers)"),
            "0|0|Model kept\n");
}

TEST_F(DatabaseTest, PrinterForeignKey) {
  // A job that names no saved printer (id 0) is stored, with NULL in printer_id.
  PrintJob loose = job_named("loose");
  ASSERT_TRUE(save_print_job(*db_, loose).has_value());
  // The row find_or_create_by_cloud_job_id inserts also stores NULL for a printer id of 0.
  auto found = find_or_create_by_cloud_job_id(*db_, 5, job_named("loose cloud"));
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(cli("SELECT count(*) FROM print_jobs WHERE printer_id IS NULL"), "2\n");
  // NULL in printer_id reads back as 0.
  for (const PrintJob& job : all_jobs()) EXPECT_EQ(job.printer_id, 0);

  // An id that names no printer row is refused, on insert and on update.
  PrintJob orphan = job_named("orphan");
  orphan.printer_id = 77;
  auto inserted = save_print_job(*db_, orphan);
  ASSERT_FALSE(inserted.has_value());
  // The message is SQLite's constraint text, passed through unchanged.
  EXPECT_EQ(inserted.error().message, "FOREIGN KEY constraint failed");
  loose.printer_id = 77;
  // The update path is checked by the foreign key too, not only inserts.
  EXPECT_FALSE(save_print_job(*db_, loose).has_value());
  PrintJob bad_preset = job_named("bad preset");
  // preset_id is checked the same way: no preset row exists, so 5 names none.
  bad_preset.preset_id = 5;
  EXPECT_FALSE(save_print_job(*db_, bad_preset).has_value());

  // A saved printer's id is accepted.
  orphan.printer_id = saved_printer("P").id;
  ASSERT_TRUE(save_print_job(*db_, orphan).has_value());
  // "P" is the first printer saved in this fresh file, so its row id is 1.
  EXPECT_EQ(cli("SELECT printer_id FROM print_jobs WHERE name = 'orphan'"), "1\n");
}

TEST_F(DatabaseTest, FindOrCreateByCloudJobId) {
  PrintJob incoming = job_named("from cloud");
  incoming.id = 0;
  incoming.via = "cloud";
  // 9'000'000'000 does not fit in 32 bits, so the round trip shows cloud ids are held as 64-bit
  // values.
  auto created = find_or_create_by_cloud_job_id(*db_, 9'000'000'000, incoming);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_TRUE(created->new_record);
  EXPECT_GE(created->id, 1);
  EXPECT_EQ(created->cloud_job_id, std::optional<std::int64_t>(9'000'000'000));
  EXPECT_EQ(created->created_at, now());
  EXPECT_EQ(created->updated_at, now());
  // On creation the returned job is the one given, with its data and url intact, not a reread row.
  EXPECT_EQ(created->document, incoming.document);  // the returned job is the one given

  clock_->advance(seconds{1});
  // The second job passed in is dropped: the stored row comes back, with the first call's times
  // and the document rebuilt from the stored path.
  auto found = find_or_create_by_cloud_job_id(*db_, 9'000'000'000, job_named("other"));
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_FALSE(found->new_record);
  PrintJob expected = as_stored(*created);
  EXPECT_EQ(*found, expected);
  EXPECT_EQ(found->document.url, "file://blobs/from cloud.pdf");
  EXPECT_EQ(all_jobs().size(), 1u);
}

// Eight threads each ask for cloud ids 1 to 10 on one handle, 80 calls in all. Exactly 10 must
// report new_record, one per id, and none may fail, so a lookup and its insert are not split by
// another thread's call.
TEST_F(DatabaseTest, FindOrCreateFromManyThreadsCreatesOneRow) {
  std::atomic<int> created{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int cloud_id = 1; cloud_id <= 10; ++cloud_id) {
        auto job = find_or_create_by_cloud_job_id(*db_, cloud_id, job_named("t" + std::to_string(i)));
        if (!job) ++failed;
        else if (job->new_record) ++created;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(created.load(), 10);
  // A count equal to the distinct count means no cloud id was stored twice.
  EXPECT_EQ(cli("SELECT count(*), count(DISTINCT cloud_job_id) FROM print_jobs"), "10|10\n");
}

// The stored path goes in the document_url column; the job's url is never written. A path with
// backslashes comes back unchanged.
TEST_F(DatabaseTest, DocumentUrlIsNeverStored) {
  PrintJob job = job_named("w");
  job.document.path = "C:\\x\\y.pdf";
  ASSERT_TRUE(save_print_job(*db_, job).has_value());
  EXPECT_EQ(cli("SELECT document_url, document_mime_type FROM print_jobs"),
            "C:\\x\\y.pdf|application/pdf\n");
  auto jobs = all_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].document.url, "file://C:\\x\\y.pdf");
  EXPECT_EQ(jobs[0].document.path, "C:\\x\\y.pdf");
  EXPECT_EQ(jobs[0].document.data, std::nullopt);
}

// Keeps the messages logged under the target "zembrit::database". The mutex lets lines() copy the
// list while write appends to it.
class CaptureSink : public log::Sink {
 public:
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    if (record.target == "zembrit::database") lines_.push_back(record.message);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A listing read a few rows at a time, each part after the last row of the part before, gives
// the rows of one whole listing in the same order, jobs of the same creation time included
// (newest row first), for each selection of which-jobs.
TEST_F(DatabaseTest, JobSummariesReadInPartsFollowOneListing) {
  // Jobs with i divisible by 3 are completed (0, 3, 6, 9), 4 of 12. The clock moves after i = 4
  // and i = 9, so jobs 0–4, 5–9 and 10–11 share creation times. Ordering within a run, and
  // resuming after a row of it, must therefore go by id.
  for (int i = 0; i < 12; ++i) {
    PrintJob job = job_named("j" + std::to_string(i));
    job.status = i % 3 == 0 ? "completed" : "queued";
    ASSERT_TRUE(save_print_job(*db_, job).has_value());
    if (i % 5 == 4) clock_->advance(seconds{1});  // runs of equal creation times
  }
  for (std::optional<bool> completed : {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
    SCOPED_TRACE(completed ? (*completed ? "completed" : "not completed") : "all");
    std::vector<std::int64_t> whole, parts;
    // The whole listing in one call, with no limit and no cursor, is the order the parts must
    // reproduce.
    ASSERT_TRUE(for_each_job_summary(*db_, completed, std::nullopt, [&](JobSummary&& job) {
      whole.push_back(job.id);
      return true;
    }));
    std::optional<JobCursor> after;
    // Parts of 2 rows, each resuming after the last row handed out. For the 4 completed jobs that
    // is two full parts and then an empty one; 20 parts is more than the 12 jobs need.
    for (int part = 0; part < 20; ++part) {
      std::size_t before = parts.size();
      ASSERT_TRUE(for_each_job_summary(*db_, completed, 2, [&](JobSummary&& job) {
        parts.push_back(job.id);
        after = JobCursor{job.created_at, job.id};
        return true;
      }, after));
      // An empty part means the cursor is past the last row.
      if (parts.size() == before) break;
    }
    EXPECT_EQ(parts, whole);
    EXPECT_EQ(whole.size(), completed ? (*completed ? 4u : 8u) : 12u);
    // Newest first: the last saved job leads.
    EXPECT_TRUE(std::ranges::is_sorted(whole, std::greater<>()));
  }
}

TEST_F(DatabaseTest, ListFilters) {
  struct Seed {
    const char* name;
    const char* status;
    const char* printer;
    std::optional<std::string> preset;
  } seeds[] = {
      {"j1", "queued", "A", "S1"},  {"j2", "completed", "A", std::nullopt},
      {"j3", "queued", "B", "S2"},  {"j4", "All", "", "S1"},
      {"j5", "failed", "", std::nullopt},
  };
  for (const auto& seed : seeds) {
    PrintJob job = job_named(seed.name);
    job.status = seed.status;
    job.printer_name = seed.printer;
    job.preset_name = seed.preset;
    ASSERT_TRUE(save_print_job(*db_, job).has_value());
    // One second between saves gives distinct creation times, so newest first is j5, j4, j3, j2,
    // j1 in every case.
    clock_->advance(seconds{1});
  }
  using O = std::optional<std::string>;
  struct Case {
    O status, printer, preset;
    std::vector<std::string> names;  // newest first
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {"j5", "j4", "j3", "j2", "j1"}},
      {"all", std::nullopt, std::nullopt, {"j5", "j4", "j3", "j2", "j1"}},
      {"All", std::nullopt, std::nullopt, {"j4"}},
      {"ALL", std::nullopt, std::nullopt, {}},
      {"queued", std::nullopt, std::nullopt, {"j3", "j1"}},
      {std::nullopt, "A", std::nullopt, {"j2", "j1"}},
      {std::nullopt, "", std::nullopt, {"j5", "j4"}},  // an empty printer name filters
      {std::nullopt, std::nullopt, "", {"j5", "j4", "j3", "j2", "j1"}},  // an empty preset does not
      {std::nullopt, std::nullopt, "S1", {"j4", "j1"}},
      {"queued", "A", "S1", {"j1"}},
      {"all", "B", "S1", {}},
      {"queued", "x' OR '1'='1", std::nullopt, {}},  // values are bound, never part of the SQL
  };
  for (const auto& c : cases) {
    // limit true caps at 100 rows, which has no effect on five.
    auto jobs = list_print_jobs(*db_, c.status, c.printer, c.preset, true);
    ASSERT_TRUE(jobs.has_value()) << jobs.error().message;
    std::vector<std::string> names;
    for (const auto& job : *jobs) names.push_back(job.name);
    EXPECT_EQ(names, c.names) << c.status.value_or("-") << "/" << c.printer.value_or("-") << "/"
                              << c.preset.value_or("-");
  }
}

TEST_F(DatabaseTest, ListLogsItsQueryAndValues) {
  auto sink = std::make_shared<CaptureSink>();
  log::add_sink(sink);
  // An empty preset name adds no clause. The printer name's quotes show how logged values are
  // escaped.
  ASSERT_TRUE(list_print_jobs(*db_, "queued", "P \"1\"", "", true).has_value());
  ASSERT_TRUE(list_print_jobs(*db_, "all", std::nullopt, std::nullopt, false).has_value());
  log::remove_sink(sink);
  const std::string select =
      "SELECT id, name, printer_id, printer_name, preset_id, preset_name, status, error, document_url, "
      "document_mime_type, pages, via, options_copies, options_collate, options_color, options_duplex, "
      "options_media_size, options_orientation, options_quality, options_scale, cloud_job_id, created_at, "
      "updated_at FROM print_jobs";
  // The first line has status and printer clauses with LIMIT 100. The second, for "all" with limit
  // false, has neither a WHERE clause nor a LIMIT. Values are listed in bind order.
  EXPECT_EQ(sink->lines(),
            (std::vector<std::string>{
                "query: " + select + " WHERE status = ? AND printer_name = ? ORDER BY "
                "created_at DESC LIMIT 100, values: [\"queued\", \"P \\\"1\\\"\"]",
                "query: " + select + " ORDER BY created_at DESC, values: []"}));
}

TEST_F(DatabaseTest, LimitKeepsTheNewestHundred) {
  // 105 jobs, 250 ms apart, so creation times differ only below the second.
  for (int i = 0; i < 105; ++i) {
    PrintJob job = job_named("n" + std::to_string(i));
    ASSERT_TRUE(save_print_job(*db_, job).has_value());
    clock_->advance(milliseconds{250});
  }
  auto limited = list_print_jobs(*db_, std::nullopt, std::nullopt, std::nullopt, true);
  ASSERT_TRUE(limited.has_value());
  ASSERT_EQ(limited->size(), 100u);
  // The 100 newest are n104 down to n5; n0 to n4 are left out.
  EXPECT_EQ(limited->front().name, "n104");
  EXPECT_EQ(limited->back().name, "n5");
  for (std::size_t i = 1; i < limited->size(); ++i) {
    // Strictly decreasing times show that the 250 ms steps are stored; times kept to the second
    // would tie.
    EXPECT_GT((*limited)[i - 1].created_at, (*limited)[i].created_at);
  }
  EXPECT_EQ(all_jobs().size(), 105u);
}

// ---- printers ----

TEST_F(DatabaseTest, PrinterRoundTrip) {
  Printer printer;
  printer.name = "Zebra ZD420";
  printer.model = "ZDesigner";
  printer.path = "/printers/Zebra ZD420";
  printer.uri = "ipp://localhost:8631/printers/Zebra ZD420";
  printer.device_uri = "usb://Zebra";
  printer.state = "idle";
  printer.media_supported = {"iso_a4_210x297mm", "na_letter_8.5x11in"};
  printer.shared = true;
  printer.pseudo = true;
  printer.location = "Lager \"2\"";
  printer.uuid = "urn:uuid:00000000-0000-0000-0000-000000000001";
  // A created_at given to an insert is kept in the returned copy but not stored; the row gets the
  // clock's time.
  printer.created_at = "caller's";

  auto saved = save_printer(*db_, printer);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_GE(saved->id, 1);  // the new row's id, so the next save updates it
  Printer expected = printer;
  expected.id = saved->id;
  // The returned copy is the printer as given, except for the new row's id.
  EXPECT_EQ(*saved, expected);  // times as passed in

  Printer stored = expected;
  stored.created_at = now();
  stored.updated_at = now();
  EXPECT_EQ(get_printer_by_name(*db_, "Zebra ZD420"), Result<std::optional<Printer>>(stored));
  // The media list is stored as JSON array text.
  EXPECT_EQ(cli("SELECT media_supported FROM printers"),
            "[\"iso_a4_210x297mm\",\"na_letter_8.5x11in\"]\n");

  // Saving the returned copy again updates the row (name and created_at stay).
  clock_->advance(seconds{60});
  Printer changed = *saved;
  // A new name is not written by an update; the row keeps "Zebra ZD420".
  changed.name = "Renamed";
  changed.media_supported.clear();
  changed.device_uri.reset();
  changed.state = "stopped";
  auto updated = save_printer(*db_, changed);
  ASSERT_TRUE(updated.has_value()) << updated.error().message;
  // The returned copy is exactly what was passed in, renamed name included.
  EXPECT_EQ(*updated, changed);

  stored = changed;
  stored.name = "Zebra ZD420";
  // created_at is the first save's time and updated_at is 60 seconds later. Both are whole
  // seconds, so neither has a fraction.
  stored.created_at = "2023-11-14T22:13:20+00:00";
  stored.updated_at = "2023-11-14T22:14:20+00:00";
  EXPECT_EQ(get_printers(*db_), Result<std::vector<Printer>>(std::vector<Printer>{stored}));
  EXPECT_EQ(cli("SELECT media_supported FROM printers"), "[]\n");
  // Lookup by name is exact: a different case finds nothing.
  EXPECT_EQ(get_printer_by_name(*db_, "zebra zd420"), Result<std::optional<Printer>>(std::nullopt));
}

TEST_F(DatabaseTest, ASecondPrinterOfTheSameNameIsRefused) {
  saved_printer("P");
  Printer twin;
  twin.name = "P";
  auto saved = save_printer(*db_, twin);
  ASSERT_FALSE(saved.has_value());
  // The unique index on the name refuses the twin, with SQLite's own message.
  EXPECT_EQ(saved.error().message, "UNIQUE constraint failed: printers.name");
}

TEST_F(DatabaseTest, PrintersComeBackInStorageOrder) {
  // The names are saved out of alphabetical order, so the result shows insertion order and not a
  // sort.
  for (const char* name : {"b", "a", "c"}) saved_printer(name);
  auto printers = get_printers(*db_);
  ASSERT_TRUE(printers.has_value());
  std::vector<std::string> names;
  for (const auto& p : *printers) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));
}

// ---- presets ----

TEST_F(DatabaseTest, PresetRoundTrip) {
  PrintPreset preset;
  preset.name = "Default";
  preset.description = "everyday";
  preset.is_default = true;
  preset.printer = "P";
  preset.options.copies = 2;
  preset.options.color = true;
  preset.options.orientation = "landscape";
  preset.options.quality = "high";
  // 4'000'000'000 is above the largest 32-bit signed value; the round trip shows the scale is
  // stored without truncation.
  preset.options.scale = 4'000'000'000u;
  const PrintPreset given = preset;
  ASSERT_TRUE(save_preset(*db_, preset).has_value());

  PrintPreset stored = given;
  // The first preset in a fresh file gets id 1.
  stored.id = 1;
  stored.created_at = now();
  stored.updated_at = now();
  EXPECT_EQ(get_presets(*db_), Result<std::vector<PrintPreset>>(std::vector<PrintPreset>{stored}));
  EXPECT_EQ(cli("SELECT printer, is_default FROM presets"), "P|1\n");

  clock_->advance(seconds{2});
  PrintPreset changed = stored;
  // An update does not write the name, so the stored row stays "Default".
  changed.name = "ignored by an update";
  changed.description.reset();
  changed.shared = true;
  changed.printer.reset();
  changed.options = PrintOptions::defaults();
  ASSERT_TRUE(save_preset(*db_, changed).has_value());
  stored = changed;
  stored.name = "Default";
  stored.updated_at = now();
  EXPECT_EQ(get_presets(*db_), Result<std::vector<PrintPreset>>(std::vector<PrintPreset>{stored}));

  PrintPreset twin;
  twin.name = "Default";
  auto refused = save_preset(*db_, twin);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "UNIQUE constraint failed: presets.name");
}

// ---- two handles on one file ----

// The default file system of SQLite with a count of the waits a connection makes: SQLite's busy
// handler sleeps through the file system between its tries, so a count above zero shows that a
// connection opened while this is registered is waiting for another one's lock.
class CountedSleeps {
 public:
  // Copies SQLite's default file system, renames it, and swaps in a counting sleep. Registering
  // with makeDflt 1 makes it the default, so connections opened afterwards use it.
  CountedSleeps() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "zembrit-counted-sleeps";
    vfs_.pNext = nullptr;
    // xSleep is a plain function pointer, so the lambda captures nothing and reaches the real file
    // system and the count through statics.
    vfs_.xSleep = [](sqlite3_vfs*, int us) {
      ++sleeps_;
      return real_->xSleep(real_, us);
    };
    // The count is reset per instance, because the static outlives each test.
    sleeps_ = 0;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  // Unregistering restores the previous default. No connection that still uses this file system
  // may remain.
  ~CountedSleeps() { sqlite3_vfs_unregister(&vfs_); }
  CountedSleeps(const CountedSleeps&) = delete;
  CountedSleeps& operator=(const CountedSleeps&) = delete;
  int sleeps() const { return sleeps_; }

 private:
  // Static because the capture-less sleep function can reach nothing else. Only one instance is
  // meant to live at a time.
  static inline sqlite3_vfs* real_ = nullptr;
  static inline std::atomic<int> sleeps_{0};
  sqlite3_vfs vfs_{};
};

TEST_F(DatabaseTest, ASecondHandleWaitsForTheFirstOnesLock) {
  CountedSleeps counted;  // outlives `other`, which uses it
  // Opened after `counted` is registered, so only this handle sleeps through the counting file
  // system; db_ was opened before it.
  auto other = open(path_, clock_);
  ASSERT_TRUE(other.has_value()) << other.error().message;

  // The first handle holds the write lock until the second one's save has started waiting for it
  // (busy timeout) instead of failing with "database is locked".
  std::atomic<bool> locked{false};
  std::atomic<bool> saving{false};
  std::thread holder([&] {
    auto lock = db_->lock();
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for the insert.
    EXPECT_TRUE(lock->execute("BEGIN IMMEDIATE").has_value());
    EXPECT_TRUE(lock->execute("INSERT INTO presets (name, shared, options_copies, options_collate, "
                              "options_color, options_duplex, options_media_size, "
                              "options_orientation, options_quality, options_scale) "
                              "VALUES ('first', 0, 1, 0, 0, 0, 'A4', 'portrait', 'normal', 100)")
                    .has_value());
    locked = true;
    // Holds the lock until the main thread is saving and at least one sleep is counted, which
    // proves the save is waiting in the busy handler rather than failing.
    EXPECT_TRUE(zembrit::testing::eventually([&] { return saving && counted.sleeps() > 0; }));
    EXPECT_TRUE(lock->execute("COMMIT").has_value());
  });
  // saving is set only after the lock is held, so a counted sleep cannot come from an earlier
  // moment.
  ASSERT_TRUE(zembrit::testing::eventually([&] { return locked.load(); }));
  PrintPreset second;
  second.name = "second";
  saving = true;
  // This save blocks in the busy handler until the holder's COMMIT, well within the 5000 ms
  // timeout, and then succeeds.
  auto saved = save_preset(*other, second);
  holder.join();
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_GT(counted.sleeps(), 0) << "the save waited for the lock";

  // Each handle sees what the other wrote.
  auto presets = get_presets(*db_);
  ASSERT_TRUE(presets.has_value());
  EXPECT_EQ(presets->size(), 2u);
  Printer via_other;
  via_other.name = "via other";
  auto printer = save_printer(*other, via_other);
  ASSERT_TRUE(printer.has_value());
  // A printer saved through the second handle is visible through the first with the same id.
  EXPECT_EQ(get_printer_by_name(*db_, "via other").value().value().id, printer->id);
}

TEST_F(DatabaseTest, TheUniqueCloudIdCatchesARaceBetweenHandles) {
  auto other = open(path_, clock_);
  ASSERT_TRUE(other.has_value());
  PrintJob job = job_named("x");
  job.cloud_job_id = 1;
  ASSERT_TRUE(save_print_job(*db_, job).has_value());
  // A plain insert of the same cloud id from the other connection (as a lost race would do).
  auto lock = other->lock();
  // A plain insert skips save_print_job's lookup by cloud id, so only the unique index on
  // cloud_job_id can stop the duplicate.
  auto inserted = lock->execute(
      "INSERT INTO print_jobs (name, printer_name, status, document_url, document_mime_type, "
      "options_copies, options_collate, options_color, options_duplex, options_media_size, "
      "options_orientation, options_quality, options_scale, cloud_job_id, created_at, updated_at) "
      "VALUES ('y', '', 'queued', '', '', 1, 0, 0, 0, 'A4', 'portrait', 'normal', 100, ?1, '', '')",
      std::int64_t{1});
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error().message, "UNIQUE constraint failed: print_jobs.cloud_job_id");
}

// ---- journal, locks, damaged files ----

TEST_F(DatabaseTest, AWriteAheadLogWithFullSyncsKeepsReadersFreeOfAnotherProgramsWriteLock) {
  EXPECT_EQ(cli("PRAGMA journal_mode;"), "wal\n");
  {
    auto lock = db_->lock();
    auto stmt = lock->prepare("PRAGMA synchronous");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    EXPECT_EQ(stmt->row().int64(0).value_or(-1), 2) << "FULL";
    // A reader that had to wait for the other program would fail at once.
    ASSERT_EQ(sqlite3_busy_timeout(lock->handle(), 0), SQLITE_OK);
  }
  saved_printer("Office");
  PrintJob job = job_named("kept");
  ASSERT_TRUE(save_print_job(*db_, job));

  testing::SqliteSession other(path_);
  // BEGIN EXCLUSIVE with an insert holds the write lock of the file while the session stays open.
  ASSERT_TRUE(other.run("BEGIN EXCLUSIVE; INSERT INTO presets (name, shared, options_copies, options_collate, "
                        "options_color, options_duplex, options_media_size, options_orientation, "
                        "options_quality, options_scale) VALUES ('other', 0, 1, 0, 0, 0, 'A4', 'portrait', "
                        "'normal', 100);"))
      << other.errors();
  // Every read goes on while the other program holds its write lock...
  auto printers = get_printers(*db_);
  ASSERT_TRUE(printers) << printers.error().message;
  EXPECT_EQ(printers->size(), 1u);
  EXPECT_EQ(all_jobs().size(), 1u);
  // The other session's insert is not committed, so this connection cannot see it.
  EXPECT_TRUE(get_presets(*db_).value().empty()) << "the other program's write is not committed";
  // ...and a write is refused as locked.
  job.status = "completed";
  auto refused = save_print_job(*db_, job);
  ASSERT_FALSE(refused);
  // A write refused for a lock counts as transient, unlike a constraint or I/O failure.
  EXPECT_TRUE(is_transient_failure(refused.error())) << refused.error().message;
  ASSERT_TRUE(other.run("COMMIT;")) << other.errors();
  // After the commit, the other session's preset is visible.
  EXPECT_EQ(get_presets(*db_).value().size(), 1u);
  // The log's files sit beside the catalogue, as private as the catalogue.
  for (const char* suffix : {"-wal", "-shm"}) {
    const auto side = std::filesystem::path(path_.string() + suffix);
    ASSERT_TRUE(std::filesystem::exists(side)) << side;
    EXPECT_EQ(std::filesystem::status(side).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST_F(DatabaseTest, ADeferredWriteIsMadeAfterTheNextWriteThatSucceeds) {
  saved_printer("Office");
  PrintJob job = job_named("late");
  ASSERT_TRUE(save_print_job(*db_, job));
  int tries = 0;
  // A deferred write is a callback kept by the handle and run under its lock after a later write
  // of this connection that changes something.
  db_->defer([&tries, id = job.id](Database::Lock& lock) -> Result<void> {
    ++tries;
    ZEMBRIT_TRY(lock->execute("UPDATE print_jobs SET status = 'completed' WHERE id = ?", id));
    return {};
  });
  EXPECT_EQ(db_->deferred_count(), 1u);
  // Reads and writes that change nothing do not try it.
  EXPECT_EQ(all_jobs().size(), 1u);
  // An update that matches no rows changes nothing, so the deferred write is not tried.
  ASSERT_TRUE(db_->lock()->execute("UPDATE print_jobs SET name = name WHERE id = -1"));
  EXPECT_EQ(tries, 0);

  // While another program holds the file, the try after a change of this connection fails and
  // the write stays kept.
  {
    testing::SqliteSession other(path_);
    auto lock = db_->lock();
    // A zero timeout makes the deferred write fail at once against the other session's exclusive
    // lock, instead of waiting.
    ASSERT_EQ(sqlite3_busy_timeout(lock->handle(), 0), SQLITE_OK);
    // A temporary table belongs to this connection alone, so writing to it succeeds while the file
    // is locked and still counts as a change.
    ASSERT_TRUE(lock->execute("CREATE TEMP TABLE scratch (x)"));
    ASSERT_TRUE(other.run("BEGIN EXCLUSIVE;")) << other.errors();
    ASSERT_TRUE(lock->execute("INSERT INTO scratch VALUES (1)")) << "a temporary table is this connection's own";
  }
  // It was tried once, failed, and stays kept.
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(db_->deferred_count(), 1u);
  EXPECT_EQ(cli("SELECT status FROM print_jobs;"), "queued\n");
  {
    auto lock = db_->lock();
    // Back to 5000 ms, so the later saves wait for locks as usual instead of failing.
    ASSERT_EQ(sqlite3_busy_timeout(lock->handle(), 5000), SQLITE_OK);
  }

  // The next change that reaches the file takes it along.
  saved_printer("Second");
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(db_->deferred_count(), 0u);
  EXPECT_EQ(cli("SELECT status FROM print_jobs;"), "completed\n");
  saved_printer("Third");
  // Once made, the write is gone: a further save does not run it again.
  EXPECT_EQ(tries, 2) << "made once";
}

// A kept write is made on request too, without waiting for another change; one that fails again
// stays kept with the form it was given.
TEST_F(DatabaseTest, ADeferredWriteIsMadeWhenRetriedAndKeepsItsForm) {
  saved_printer("Office");
  PrintJob job = job_named("late");
  ASSERT_TRUE(save_print_job(*db_, job));
  int tries = 0;
  db_->defer(
      [&tries, id = job.id](Database::Lock& lock) -> Result<void> {
        ++tries;
        ZEMBRIT_TRY(lock->execute("UPDATE print_jobs SET status = 'completed' WHERE id = ?", id));
        return {};
      },
      "late: completed");
  EXPECT_EQ(db_->deferred_forms(), std::vector<std::string>{"late: completed"});
  {
    testing::SqliteSession other(path_);
    {
      auto lock = db_->lock();
      ASSERT_EQ(sqlite3_busy_timeout(lock->handle(), 0), SQLITE_OK);
    }
    ASSERT_TRUE(other.run("BEGIN EXCLUSIVE;")) << other.errors();
    // retry_deferred returns how many writes are still kept after the try: here the one that
    // failed against the lock.
    EXPECT_EQ(db_->retry_deferred(), 1u);
    // The end of the other session does not trigger another try; only a change or a retry does.
    EXPECT_EQ(tries, 1) << "tried once, not again when the lock ends";
  }
  {
    auto lock = db_->lock();
    ASSERT_EQ(sqlite3_busy_timeout(lock->handle(), 5000), SQLITE_OK);
  }
  EXPECT_EQ(db_->deferred_forms(), std::vector<std::string>{"late: completed"});
  // With the lock gone and the timeout restored, the retry makes the write and nothing stays kept.
  EXPECT_EQ(db_->retry_deferred(), 0u);
  EXPECT_EQ(tries, 2);
  EXPECT_TRUE(db_->deferred_forms().empty());
  EXPECT_EQ(cli("SELECT status FROM print_jobs;"), "completed\n");
  // A retry with nothing kept returns 0 and runs nothing.
  EXPECT_EQ(db_->retry_deferred(), 0u);
  EXPECT_EQ(tries, 2);
}

// A checkpoint empties the write-ahead log: a copy of the file alone holds every row.
TEST_F(DatabaseTest, ACheckpointLeavesEveryRowInTheFileAlone) {
  saved_printer("Office");
  for (int i = 0; i < 20; ++i) {
    PrintJob job = job_named("job " + std::to_string(i));
    ASSERT_TRUE(save_print_job(*db_, job));
  }
  const auto wal = std::filesystem::path(path_.string() + "-wal");
  // Before the checkpoint the committed saves are still in the log.
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  ASSERT_TRUE(checkpoint(*db_));
  // The log is truncated to zero bytes, not merely marked as copied.
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  const auto copy = path_.parent_path() / "copy.db";
  // Only the main file is copied, without its log, so the count shows every row moved into it.
  std::filesystem::copy_file(path_, copy);
  auto counted = testing::sqlite3_cli(copy, "SELECT count(*) FROM print_jobs;");
  EXPECT_EQ(counted.out, "20\n") << counted.err;
}

// ---- new catalogues ----

// The rows the program makes a new catalogue with.
Result<void> default_preset_row(const Database& db) {
  // Given to open as its first rows: run once on a new catalogue before it gets its name. The fork
  // test passes a callable of the same shape.
  PrintPreset preset;
  preset.name = "Default";
  preset.is_default = true;
  return save_preset(db, preset);
}

// Sorted so that a listing of the folder can be compared and printed in a stable order.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string cli_in(const std::filesystem::path& path, const std::string& sql) {
  auto result = testing::sqlite3_cli(path, sql);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

TEST(NewCatalogue, IsMadeWholeWithItsFirstRowsAndOpenedInItsLogMode) {
  testing::TempDir dir;
  // The "config" folder does not exist yet, so open must create it.
  const auto path = dir / "config" / "zembrit.db";
  {
    auto made = open(path, Clock::system(), default_preset_row);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(made->made_new());
    auto presets = get_presets(*made);
    ASSERT_TRUE(presets);
    ASSERT_EQ(presets->size(), 1u);
    EXPECT_EQ(presets->front().name, "Default");
  }
  EXPECT_EQ(cli_in(path, "PRAGMA journal_mode; PRAGMA integrity_check;"), "wal\nok\n");
  EXPECT_EQ(cli_in(path, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name = 'print_jobs';"), "print_jobs\n");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Nothing of its making is left; the log's files are the catalogue's own.
  for (const std::string& name : names_in(path.parent_path()))
    EXPECT_TRUE(name == "zembrit.db" || name == "zembrit.db-wal" || name == "zembrit.db-shm") << name;
  // An existing catalogue is opened as it is: its rows are not made again.
  auto again = open(path, Clock::system(), default_preset_row);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->made_new());
  EXPECT_EQ(get_presets(*again).value().size(), 1u);
}

TEST(NewCatalogue, AFailingSyncLeavesNoCatalogueAndNothingOfIt) {
  testing::TempDir dir;
  const auto path = dir / "zembrit.db";
  {
    auto faulty = std::make_shared<files::testing::FaultyFileSystem>();
    files::ScopedFileSystem use{faulty};
    // Every sync on the faulty file system fails with EIO while `use` is in scope.
    faulty->fail_sync(EIO);
    auto made = open(path, Clock::system(), default_preset_row);
    ASSERT_FALSE(made) << "a catalogue the disk may not hold was opened";
    EXPECT_NE(made.error().message.find(path.string()), std::string::npos) << made.error().message;
  }
  // After the failure, nothing is left in the folder: no catalogue and no temporary file.
  EXPECT_TRUE(names_in(dir.path()).empty()) << fmt::format("{}", fmt::join(names_in(dir.path()), ", "));
  // Once the disk works, the next start makes it whole.
  auto made = open(path, Clock::system(), default_preset_row);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->made_new());
  EXPECT_EQ(get_presets(*made).value().size(), 1u);
}

// A start that ends (is killed, loses power) while it makes the catalogue leaves none: the next
// start makes a whole one, and what the first left is removed once it is old.
TEST(NewCatalogue, AStartEndedWhileMakingItLeavesNoCatalogue) {
  testing::TempDir dir;
  const auto path = dir / "zembrit.db";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ends between the tables and the first rows.
    (void)open(path, Clock::system(), [](const Database&) -> Result<void> { std::_Exit(3); });
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 3 confirms that the child ended inside the callback.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_FALSE(std::filesystem::exists(path));
  const std::vector<std::string> left = names_in(dir.path());
  ASSERT_EQ(left.size(), 1u);
  // Only the temporary file is left, under the "zembrit.db.new-" prefix, and nothing at the
  // catalogue's own name.
  EXPECT_TRUE(left.front().starts_with("zembrit.db.new-")) << left.front();

  {
    auto made = open(path, Clock::system(), default_preset_row);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(made->made_new());
    EXPECT_EQ(get_presets(*made).value().size(), 1u);
    EXPECT_EQ(cli_in(path, "PRAGMA integrity_check;"), "ok\n");
  }
  // A young leftover may be another start's, still making its catalogue: it stays. An old one goes
  // with the next catalogue made in the folder.
  EXPECT_TRUE(std::filesystem::exists(dir / left.front()));
  // Setting the file's time five minutes back makes the leftover old.
  std::filesystem::last_write_time(dir / left.front(), std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  ASSERT_TRUE(open(dir / "zembrit.db", Clock::system()));  // exists: nothing is made
  EXPECT_TRUE(std::filesystem::exists(dir / left.front()));
  ASSERT_TRUE(open(dir / "other.db", Clock::system()));
  ASSERT_TRUE(open(dir / "zembrit.db.other", Clock::system()));
  // Removes the catalogue and its log files, so the next open at this path makes a new one and
  // clears the old leftover.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  ASSERT_TRUE(open(path, Clock::system(), default_preset_row));
  EXPECT_FALSE(std::filesystem::exists(dir / left.front()));
}

// A catalogue moved aside without its write-ahead log (as the damaged catalogue's message asks):
// the new one is made without that log's pages, which are kept beside it for the user.
TEST(NewCatalogue, ALogLeftBesideAMissingCatalogueIsKeptAsideNotPlayedIntoIt) {
  testing::TempDir dir;
  // The old and new catalogues sit in separate folders, so the copied log is the only thing beside
  // the new path.
  const auto old_path = dir / "old" / "zembrit.db", path = dir / "new" / "zembrit.db";
  std::filesystem::create_directories(path.parent_path());
  {
    auto old_catalogue = open(old_path, Clock::system(), default_preset_row);
    ASSERT_TRUE(old_catalogue) << old_catalogue.error().message;
    PrintPreset kept;
    kept.name = "Kept in the log";
    ASSERT_TRUE(save_preset(*old_catalogue, kept));
    // The commit is in the log (not yet in the file) while the connection is open.
    std::filesystem::copy_file(old_path.string() + "-wal", path.string() + "-wal");
  }
  // No catalogue exists at the path, so the log beside it is moved aside under a
  // "zembrit.db-wal.left-" name instead of being replayed into the new file.
  auto made = open(path, Clock::system(), default_preset_row);
  ASSERT_TRUE(made) << made.error().message;
  const std::vector<PrintPreset> read = get_presets(*made).value();
  std::vector<std::string> presets;
  for (const PrintPreset& preset : read) presets.push_back(preset.name);
  // Only the first row is present; the preset committed in the copied log did not enter the new
  // catalogue.
  EXPECT_EQ(presets, std::vector<std::string>{"Default"});
  EXPECT_EQ(cli_in(path, "PRAGMA integrity_check;"), "ok\n");
  const std::vector<std::string> names = names_in(path.parent_path());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("zembrit.db-wal.left-"); }), 1)
      << fmt::format("{}", fmt::join(names, ", "));
}

// Two starts at once (a second instance checks for the first only after its context exists): both
// open the one catalogue, made once, with its first rows once.
TEST(NewCatalogue, TwoStartsAtOnceOpenTheOneCatalogueMadeOnce) {
  for (int round = 0; round < 10; ++round) {
    testing::TempDir dir;
    const auto path = dir / "zembrit.db";
    std::optional<Result<Database>> opened[2];
    std::atomic<bool> go{false};
    std::thread starts[2];
    for (int i = 0; i < 2; ++i) {
      starts[i] = std::thread([&, i] {
        while (!go) std::this_thread::yield();
        opened[i] = open(path, Clock::system(), default_preset_row);
      });
    }
    go = true;
    for (auto& start : starts) start.join();
    int made = 0;
    for (auto& result : opened) {
      ASSERT_TRUE(*result) << result->error().message;
      made += (*result)->made_new() ? 1 : 0;
    }
    // Exactly one of the two opens made the catalogue; the other opened it as existing.
    EXPECT_EQ(made, 1);
    EXPECT_EQ(get_presets(**opened[0]).value().size(), 1u);
    EXPECT_EQ(get_presets(**opened[1]).value().size(), 1u);
    // No temporary file is left by either start.
    for (const std::string& name : names_in(dir.path())) EXPECT_FALSE(name.starts_with("zembrit.db.new-")) << name;
  }
}

TEST(DatabaseOpen, ADamagedFileIsNamedWithWhatTheUserCanDo) {
  testing::TempDir dir;
  struct Case {
    const char* what;
    std::string content;
  };
  // A page-sized header that is not SQLite's, and a real catalogue with its schema page broken.
  std::string broken;
  {
    const auto path = dir / "real.db";
    ASSERT_TRUE(open(path));
    std::ifstream in(path, std::ios::binary);
    broken.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(broken.size(), 4096u);
    // Overwrites bytes 100 to 4095, everything of the first page after SQLite's 100-byte file
    // header, assuming 4096-byte pages. The size check above ensures the file is longer than that.
    for (std::size_t i = 100; i < 4096; ++i) broken[i] = static_cast<char>(0x5a);
  }
  // 8192 bytes of 'x' have no SQLite header at all; the second case keeps a real header over a
  // broken first page.
  const Case cases[] = {{"not a database", std::string(8192, 'x')}, {"damaged schema", broken}};
  for (const Case& c : cases) {
    const auto path = dir / (std::string(c.what) + ".db");
    {
      std::ofstream out(path, std::ios::binary);
      out << c.content;
    }
    auto opened = open(path);
    ASSERT_FALSE(opened) << c.what;
    // The message names the damaged file's path.
    EXPECT_NE(opened.error().message.find(path.string()), std::string::npos) << opened.error().message;
    // Both kinds of damage end with the same advice text.
    EXPECT_TRUE(opened.error().message.ends_with("; move it aside to start with an empty catalogue"))
        << opened.error().message;
    // Nothing of the file is thrown away.
    std::ifstream in(path, std::ios::binary);
    // The open left the damaged file byte for byte as written.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content) << c.what;
  }
}

}  // namespace
}  // namespace zembrit::database

namespace zembrit::database {
namespace {

// ---- disk faults ----

class DiskFaultTest : public DatabaseTest {
 protected:
  // Installed once for the suite, before any fixture's SetUp, so every catalogue opened here goes
  // through the faulty disk.
  static void SetUpTestSuite() { testing::FaultyDisk::install(); }

  // The jobs that the next start would find if the program stopped now: the catalogue's files
  // as they are (the write-ahead log too, without the shared index) opened from another folder.
  std::vector<std::string> jobs_after_a_crash() {
    // Each call copies into a new crash-N folder, so copies from earlier calls cannot mix in.
    const auto copy = dir_ / ("crash-" + std::to_string(++crashes_));
    std::filesystem::create_directories(copy);
    // The main file and the log are copied, but not the shared index, which a restart rebuilds.
    // The error code swallows a missing log.
    for (const char* suffix : {"", "-wal"}) {
      std::error_code ec;
      std::filesystem::copy_file(path_.string() + suffix, copy / ("zembrit.db" + std::string(suffix)), ec);
    }
    auto reopened = open(copy / "zembrit.db", clock_);
    EXPECT_TRUE(reopened.has_value()) << reopened.error().message;
    std::vector<std::string> names;
    if (!reopened) return names;
    auto jobs = list_print_jobs(*reopened, std::nullopt, std::nullopt, std::nullopt, false);
    for (const auto& job : jobs.value_or(std::vector<PrintJob>{})) names.push_back(job.name);
    // Sorted, since the comparison is with a sorted list of names.
    std::sort(names.begin(), names.end());
    return names;
  }
  int crashes_ = 0;
};

TEST_F(DiskFaultTest, ASaveRefusedForItsFailedSyncIsNotThereAtTheNextStart) {
  PrintJob kept = job_named("kept");
  ASSERT_TRUE(save_print_job(*db_, kept).has_value());
  for (bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote" : "local");
    PrintJob refused = job_named(remote ? "refused remote" : "refused");
    Result<void> saved;
    {
      // Syncs fail only while `failing` lives; the save inside the block sees the fault.
      testing::FaultyDisk::Fault failing(testing::FaultyDisk::Kind::FailingSync);
      saved = remote ? save_remote_print_job(*db_, refused) : save_print_job(*db_, refused);
    }
    ASSERT_FALSE(saved.has_value());
    // A failed sync is classified as an I/O fault.
    EXPECT_EQ(storage_fault(saved.error()), StorageFault::Io) << saved.error().message;
    // The refused job is absent from the files a restart would read.
    EXPECT_EQ(jobs_after_a_crash(), std::vector<std::string>{"kept"});
    // It is also absent from the live connection, so the refusal rolled back the row and did not
    // merely lose it on disk.
    EXPECT_EQ(all_jobs().size(), 1u);
  }
  // The catalogue goes on working.
  PrintJob after = job_named("after");
  ASSERT_TRUE(save_print_job(*db_, after).has_value());
  EXPECT_EQ(jobs_after_a_crash(), (std::vector<std::string>{"after", "kept"}));
}

TEST_F(DiskFaultTest, FaultsAreToldApart) {
  PrintJob job = job_named("full");
  {
    testing::FaultyDisk::Fault full(testing::FaultyDisk::Kind::Full);
    auto saved = save_print_job(*db_, job);
    ASSERT_FALSE(saved.has_value());
    // A full disk is told apart from other I/O failures.
    EXPECT_EQ(storage_fault(saved.error()), StorageFault::Full) << saved.error().message;
  }
  testing::SqliteSession other(path_);
  ASSERT_TRUE(other.run("BEGIN EXCLUSIVE;"));
  auto lock = db_->lock();
  // A zero timeout makes the insert fail at once against the other session's exclusive lock,
  // instead of waiting.
  ASSERT_EQ(sqlite3_busy_timeout(lock->handle(), 0), SQLITE_OK);
  auto busy = lock->execute("INSERT INTO remote_print_jobs (job_id) VALUES (-5)");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(storage_fault(busy.error()), StorageFault::Locked) << busy.error().message;
  // An error text that does not come from storage has no storage fault.
  EXPECT_EQ(storage_fault(Error("Query returned no rows")), StorageFault::None);
}

}  // namespace
}  // namespace zembrit::database
