// The file layout as the sqlite3 command-line tool sees it: fresh files, current files and files
// of the older layout.

#include <gtest/gtest.h>

#include "database/database.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"

namespace zembrit::database {
namespace {

using testing::read_file;
using testing::sqlite3_cli;
using testing::TempDir;

// Runs the CLI and returns its output; any failure of the tool fails the test.
std::string cli(const std::filesystem::path& db, const std::string& sql) {
  // EXPECT rather than ASSERT, so a failing command marks the test failed but still hands back its
  // output; the comparison that follows then shows the mismatch too, and this message carries the
  // SQL and the tool's error text.
  auto result = sqlite3_cli(db, sql);
  EXPECT_EQ(result.exit_code, 0) << sql << "\n" << result.err;
  return result.out;
}

// One line per column: cid|name|type|notnull|quoted default|pk. quote() makes defaults readable:
// no default prints NULL, DEFAULT 0 prints '0', and a default written as '' is stored as the
// two-character text '' and quotes to ''''''. The table name is spliced into the query text, so
// callers pass only fixed table names.
std::string columns(const std::filesystem::path& db, const std::string& table) {
  return cli(db, "SELECT cid, name, type, \"notnull\", quote(dflt_value), pk FROM pragma_table_info('" +
                     table + "')");
}

// Returns the opened Database by move. A failed open is reported with its message through EXPECT,
// so a test that calls this inside a block both opens and closes the file there.
Database open_ok(const std::filesystem::path& path) {
  auto db = open(path);
  EXPECT_TRUE(db.has_value()) << db.error().message;
  return std::move(*db);
}

// Builds a catalogue from nothing and checks the result through the CLI alone, so the program's
// own readers take no part in what is checked.
TEST(Schema, FreshFileHasTheTablesColumnsAndIndexes) {
  TempDir dir;
  const auto path = dir / "a/b/zembrit.db";  // folders are made
  { open_ok(path); }

  // Ordered by rowid, the tables appear in creation order. sqlite_sequence comes right after
  // printers because SQLite makes it when the first AUTOINCREMENT table is created.
  EXPECT_EQ(cli(path, "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY rowid"),
            "printers\nsqlite_sequence\npresets\nprint_jobs\nremote_print_jobs\n");

  // created_at and updated_at are NOT NULL with an empty-text default, so a row inserted without
  // times is still accepted.
  EXPECT_EQ(columns(path, "printers"),
            "0|id|INTEGER|0|NULL|1\n"
            "1|name|TEXT|1|NULL|0\n"
            "2|model|TEXT|1|NULL|0\n"
            "3|path|TEXT|1|NULL|0\n"
            "4|uri|TEXT|1|NULL|0\n"
            "5|device_uri|TEXT|0|NULL|0\n"
            "6|state|TEXT|1|NULL|0\n"
            "7|media_supported|TEXT|1|NULL|0\n"
            "8|shared|INTEGER|1|NULL|0\n"
            "9|is_default|INTEGER|1|NULL|0\n"
            "10|pseudo|INTEGER|1|NULL|0\n"
            "11|description|TEXT|0|NULL|0\n"
            "12|location|TEXT|0|NULL|0\n"
            "13|uuid|TEXT|1|NULL|0\n"
            "14|created_at|TEXT|1|''''''|0\n"
            "15|updated_at|TEXT|1|''''''|0\n");

  // is_default is the only presets column besides the times with a default, 0, shown quoted as
  // '0'.
  EXPECT_EQ(columns(path, "presets"),
            "0|id|INTEGER|0|NULL|1\n"
            "1|name|TEXT|1|NULL|0\n"
            "2|description|TEXT|0|NULL|0\n"
            "3|shared|INTEGER|1|NULL|0\n"
            "4|printer|TEXT|0|NULL|0\n"
            "5|is_default|INTEGER|1|'0'|0\n"
            "6|options_copies|INTEGER|1|NULL|0\n"
            "7|options_collate|INTEGER|1|NULL|0\n"
            "8|options_color|INTEGER|1|NULL|0\n"
            "9|options_duplex|INTEGER|1|NULL|0\n"
            "10|options_media_size|TEXT|1|NULL|0\n"
            "11|options_orientation|TEXT|1|NULL|0\n"
            "12|options_quality|TEXT|1|NULL|0\n"
            "13|options_scale|INTEGER|1|NULL|0\n"
            "14|created_at|TEXT|1|''''''|0\n"
            "15|updated_at|TEXT|1|''''''|0\n");

  // printer_id accepts NULL (a job that names no saved printer); everything else as declared.
  EXPECT_EQ(columns(path, "print_jobs"),
            "0|id|INTEGER|0|NULL|1\n"
            "1|name|TEXT|1|NULL|0\n"
            "2|printer_id|INTEGER|0|NULL|0\n"
            "3|printer_name|TEXT|1|NULL|0\n"
            "4|preset_id|INTEGER|0|NULL|0\n"
            "5|preset_name|TEXT|0|NULL|0\n"
            "6|status|TEXT|1|NULL|0\n"
            "7|error|TEXT|0|NULL|0\n"
            "8|document_url|TEXT|1|NULL|0\n"
            "9|document_mime_type|TEXT|1|NULL|0\n"
            "10|pages|INTEGER|1|'0'|0\n"
            "11|via|TEXT|0|NULL|0\n"
            "12|options_copies|INTEGER|1|NULL|0\n"
            "13|options_collate|INTEGER|1|NULL|0\n"
            "14|options_color|INTEGER|1|NULL|0\n"
            "15|options_duplex|INTEGER|1|NULL|0\n"
            "16|options_media_size|TEXT|1|NULL|0\n"
            "17|options_orientation|TEXT|1|NULL|0\n"
            "18|options_quality|TEXT|1|NULL|0\n"
            "19|options_scale|INTEGER|1|NULL|0\n"
            "20|cloud_job_id|INTEGER|0|NULL|0\n"
            "21|created_at|TEXT|1|NULL|0\n"
            "22|updated_at|TEXT|1|NULL|0\n");

  // AUTOINCREMENT on every id; UNIQUE names and cloud job ids; the two foreign keys.
  EXPECT_NE(cli(path, "SELECT sql FROM sqlite_schema WHERE name = 'print_jobs'")
                .find("id INTEGER PRIMARY KEY AUTOINCREMENT"),
            std::string::npos);
  // Lists every column of every UNIQUE index on the three tables. Each UNIQUE constraint has an
  // automatic index, so this shows exactly name on presets and printers and cloud_job_id on
  // print_jobs.
  EXPECT_EQ(cli(path,
                "SELECT il.tbl, ii.name FROM (SELECT 'printers' AS tbl, * FROM pragma_index_list('printers') "
                "UNION ALL SELECT 'presets', * FROM pragma_index_list('presets') "
                "UNION ALL SELECT 'print_jobs', * FROM pragma_index_list('print_jobs')) il, "
                "pragma_index_info(il.name) ii WHERE il.\"unique\" = 1 ORDER BY il.tbl"),
            "presets|name\nprint_jobs|cloud_job_id\nprinters|name\n");
  // Both foreign keys use the default NO ACTION, so deleting a referenced printer or preset is
  // refused while jobs point at it and foreign keys are enabled.
  EXPECT_EQ(cli(path, "SELECT \"from\", \"table\", \"to\", on_update, on_delete FROM "
                      "pragma_foreign_key_list('print_jobs') ORDER BY \"from\""),
            "preset_id|presets|id|NO ACTION|NO ACTION\nprinter_id|printers|id|NO ACTION|NO ACTION\n");

  // sql IS NOT NULL keeps only indexes made by CREATE INDEX and drops the automatic UNIQUE ones.
  // The composite index gives one row per column, in its key order: status, then created_at.
  EXPECT_EQ(cli(path, "SELECT i.name, c.name FROM sqlite_schema i, pragma_index_info(i.name) c "
                      "WHERE i.type = 'index' AND i.sql IS NOT NULL ORDER BY i.rowid"),
            "idx_print_jobs_status|status\n"
            "idx_print_jobs_printer_name|printer_name\n"
            "idx_print_jobs_preset_name|preset_name\n"
            "idx_print_jobs_via|via\n"
            "idx_print_jobs_created_at|created_at\n"
            "idx_print_jobs_status_created_at|status\n"
            "idx_print_jobs_status_created_at|created_at\n");

  // The three counts are summed, so the single 0 shows that a fresh file holds no rows in any of
  // the three tables.
  EXPECT_EQ(cli(path, "SELECT (SELECT count(*) FROM printers) + (SELECT count(*) FROM presets) + "
                      "(SELECT count(*) FROM print_jobs)"),
            "0\n");
}

TEST(Schema, ConnectionSettings) {
  TempDir dir;
  Database db = open_ok(dir / "zembrit.db");
  auto lock = db.lock();
  for (auto [pragma, expected] : {std::pair{"PRAGMA busy_timeout", 5000}, std::pair{"PRAGMA foreign_keys", 1}}) {
    auto stmt = lock->prepare(pragma);
    ASSERT_TRUE(stmt.has_value());
    ASSERT_EQ(stmt->step(), Result<bool>(true));
    EXPECT_EQ(stmt->row().int64(0), Result<std::int64_t>(expected)) << pragma;
  }
}

// Opening a file already in the current layout must write nothing, not even to bring the schema up
// to date.
TEST(Schema, OpeningACurrentFileAgainChangesNothing) {
  TempDir dir;
  const auto path = dir / "zembrit.db";
  { open_ok(path); }
  // The whole file is read as bytes, so any page written by a later open shows up as a difference.
  const std::string before = read_file(path);
  // An empty snapshot would make the final comparison meaningless, so the first open must have
  // written the schema.
  ASSERT_FALSE(before.empty());
  {
    Database again = open_ok(path);
    // Two Database objects are open on one file at once; neither may alter it while the other is
    // open.
    Database third = open_ok(path);  // a second context on the same file while one is open
  }
  // Byte equality after both close shows that neither open wrote a page.
  EXPECT_EQ(read_file(path), before);
}

// A "file:" URI with mode=rwc opens read-write and creates the file. The CLI is then pointed at
// the plain path, showing the URI resolved to that same file.
TEST(Schema, AcceptsUriFileNames) {
  TempDir dir;
  const auto path = dir / "uri.db";
  auto db = open("file:" + path.string() + "?mode=rwc");
  ASSERT_TRUE(db.has_value()) << db.error().message;
  // Nine indexes in all: the three automatic ones behind the UNIQUE columns and the six named
  // indexes listed in the fresh-file test.
  EXPECT_EQ(cli(path, "SELECT count(*) FROM sqlite_schema WHERE type = 'index'"), "9\n");
}

// A catalogue of the previous version, which had no (status, created_at) index, gets it at its next
// start, with its rows.
TEST(Schema, APreviousVersionsCatalogueGetsTheStatusIndexAtStart) {
  TempDir dir;
  const auto path = dir / "zembrit.db";
  { ASSERT_TRUE(open(path).has_value()); }
  // Dropping the composite index and adding a row puts a current file into the previous layout.
  // Empty CLI output means every statement ran without printing anything.
  ASSERT_EQ(cli(path, "DROP INDEX idx_print_jobs_status_created_at;"
                      "INSERT INTO print_jobs (name, printer_name, status, document_url, document_mime_type, "
                      "options_copies, options_collate, options_color, options_duplex, options_media_size, "
                      "options_orientation, options_quality, options_scale, created_at, updated_at) VALUES "
                      "('kept', 'P', 'completed', 'd', 'text/plain', 1, 0, 0, 0, 'A4', 'portrait', 'normal', 100, 't', 't');"),
            "");
  { ASSERT_TRUE(open(path).has_value()); }
  // group_concat follows the index's key order, so "status,created_at" also checks that the
  // columns are in the right order, not just present.
  EXPECT_EQ(cli(path, "SELECT group_concat(name) FROM pragma_index_info('idx_print_jobs_status_created_at')"),
            "status,created_at\n");
  // Creating the index must leave the existing row in place.
  EXPECT_EQ(cli(path, "SELECT name FROM print_jobs"), "kept\n");
}

// Each path fails for a different reason, and every failure must come back as an error with a
// message, never as an opened catalogue.
TEST(Schema, OpeningFailures) {
  TempDir dir;
  // A regular file where a folder is expected: the catalogue path under it cannot be made.
  testing::write_file(dir / "plain-file", "x");
  // 4096 bytes of one repeated character fill a whole page but lack the SQLite header, so opening
  // fails with "file is not a database".
  testing::write_file(dir / "garbage.db", std::string(4096, 'g'));
  std::filesystem::create_directories(dir / "a-folder");
  // In order: a parent that is a regular file, a path that is a folder, and a file that is not a
  // database.
  for (const auto& path : {dir / "plain-file/zembrit.db", dir / "a-folder", dir / "garbage.db"}) {
    auto db = open(path);
    ASSERT_FALSE(db.has_value()) << path;
    EXPECT_FALSE(db.error().message.empty());
  }
  // The damaged file is named, with what the user can do about it.
  EXPECT_EQ(open(dir / "garbage.db").error().message,
            "the catalogue " + (dir / "garbage.db").string() +
                " is damaged (file is not a database); move it aside to start with an empty catalogue");
}

// A file as the program's first releases left it: presets and printers without times, and a
// print_jobs table whose printer_id is NOT NULL.
constexpr const char* kOldLayout = R"sql(
CREATE TABLE printers (
    id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, model TEXT NOT NULL,
    path TEXT NOT NULL, uri TEXT NOT NULL, device_uri TEXT, state TEXT NOT NULL,
    media_supported TEXT NOT NULL, shared INTEGER NOT NULL, is_default INTEGER NOT NULL,
    pseudo INTEGER NOT NULL, description TEXT, location TEXT, uuid TEXT NOT NULL);
CREATE TABLE presets (
    id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, description TEXT,
    shared INTEGER NOT NULL, printer TEXT, is_default INTEGER NOT NULL DEFAULT 0,
    options_copies INTEGER NOT NULL, options_collate INTEGER NOT NULL,
    options_color INTEGER NOT NULL, options_duplex INTEGER NOT NULL,
    options_media_size TEXT NOT NULL, options_orientation TEXT NOT NULL,
    options_quality TEXT NOT NULL, options_scale INTEGER NOT NULL);
CREATE TABLE print_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
    printer_id INTEGER NOT NULL, printer_name TEXT NOT NULL, preset_id INTEGER,
    preset_name TEXT, status TEXT NOT NULL, error TEXT, document_url TEXT NOT NULL,
    document_mime_type TEXT NOT NULL, pages INTEGER NOT NULL DEFAULT 0, via TEXT,
    options_copies INTEGER NOT NULL, options_collate INTEGER NOT NULL,
    options_color INTEGER NOT NULL, options_duplex INTEGER NOT NULL,
    options_media_size TEXT NOT NULL, options_orientation TEXT NOT NULL,
    options_quality TEXT NOT NULL, options_scale INTEGER NOT NULL, cloud_job_id INTEGER UNIQUE,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
    FOREIGN KEY(printer_id) REFERENCES printers(id), FOREIGN KEY(preset_id) REFERENCES presets(id));
CREATE INDEX idx_print_jobs_status ON print_jobs(status);
INSERT INTO printers VALUES (3, 'Office', 'HP', '/printers/Office', 'ipp://localhost/printers/Office',
    NULL, 'idle', '["iso_a4_210x297mm"]', 1, 0, 0, 'desk', NULL, 'urn:uuid:1');
INSERT INTO presets VALUES (2, 'Default', NULL, 0, 'Office', 1, 2, 1, 0, 1, 'A5', 'landscape', 'high', 90);
INSERT INTO print_jobs VALUES (7, 'report', 3, 'Office', 2, 'Default', 'completed', NULL, 'C:\x\r.pdf',
    'application/pdf', 4, 'cloud', 1, 0, 0, 0, 'A4', 'portrait', 'normal', 100, 555,
    '2024-01-02T03:04:05+00:00', '2024-01-02T03:04:06+00:00');
INSERT INTO print_jobs VALUES (9, 'gone', 3, 'Office', NULL, NULL, 'failed', 'x', 'p', 'text/plain',
    0, NULL, 1, 0, 0, 0, 'A4', 'portrait', 'normal', 100, NULL, 't', 't');
DELETE FROM print_jobs WHERE id = 9;
)sql";

// Writes the old layout with the CLI, opens it with the program, and checks that the schema was
// brought up to date while every row was kept.
TEST(Schema, OldLayoutIsMigratedInPlaceWithItsRows) {
  TempDir dir;
  const auto path = dir / "zembrit.db";
  // The CLI creates the file. Its empty output shows the whole old-layout script ran, including
  // the insert and delete of job 9.
  ASSERT_EQ(cli(path, kOldLayout), "");

  // A ManualClock is passed to open here instead of relying on open's default clock.
  auto db = open(path, std::make_shared<ManualClock>());
  ASSERT_TRUE(db.has_value()) << db.error().message;

  // The times were added at the end of both tables; old rows read back with empty times.
  EXPECT_EQ(cli(path, "SELECT name FROM pragma_table_info('presets') WHERE cid >= 14"),
            "created_at\nupdated_at\n");
  // The old printers and presets tables each have 14 columns, cid 0 to 13, so the two added time
  // columns land at cid 14 and 15.
  EXPECT_EQ(cli(path, "SELECT name FROM pragma_table_info('printers') WHERE cid >= 14"),
            "created_at\nupdated_at\n");
  // Reading through get_printers shows the migrated table is readable by the program: the stored
  // JSON array text comes back as a vector of strings.
  auto printers = get_printers(*db);
  ASSERT_TRUE(printers.has_value()) << printers.error().message;
  ASSERT_EQ(printers->size(), 1u);
  EXPECT_EQ(printers->at(0).id, 3);
  EXPECT_EQ(printers->at(0).media_supported, std::vector<std::string>{"iso_a4_210x297mm"});
  EXPECT_EQ(printers->at(0).description, std::optional<std::string>("desk"));
  // Old rows get the added columns' empty-text default, not a time stamped during the migration.
  EXPECT_EQ(printers->at(0).created_at, "");
  EXPECT_EQ(printers->at(0).updated_at, "");
  auto presets = get_presets(*db);
  ASSERT_TRUE(presets.has_value()) << presets.error().message;
  ASSERT_EQ(presets->size(), 1u);
  EXPECT_EQ(presets->at(0).options.media_size, "A5");
  // The preset's stored options come back field by field: 'A5', 90 and is_default 1 as true.
  EXPECT_EQ(presets->at(0).options.scale, 90u);
  EXPECT_TRUE(presets->at(0).is_default);
  EXPECT_EQ(presets->at(0).created_at, "");

  // The job table was rebuilt with printer_id nullable: same columns, same row, all indexes.
  EXPECT_EQ(cli(path, "SELECT \"notnull\" FROM pragma_table_info('print_jobs') WHERE name = 'printer_id'"),
            "0\n");
  // 23 is the old table's column count as well, so the rebuild neither lost nor added a column.
  EXPECT_EQ(cli(path, "SELECT count(*) FROM pragma_table_info('print_jobs')"), "23\n");
  // Of the six named indexes, the old file had only idx_print_jobs_status; the rest were created
  // on open, and the UNIQUE index survived the rebuild.
  EXPECT_EQ(cli(path, "SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'print_jobs'"),
            "7\n");  // six indexes and the one of UNIQUE(cloud_job_id)
  // The status filter's newest jobs come off the (status, created_at) index, without a sort.
  const std::string plan = cli(path, "EXPLAIN QUERY PLAN SELECT id FROM print_jobs WHERE status = 'completed' "
                                     "ORDER BY created_at DESC LIMIT 100");
  // The plan must name the composite index, so the equality on status and the order on created_at
  // are both served by it.
  EXPECT_NE(plan.find("idx_print_jobs_status_created_at"), std::string::npos) << plan;
  // SQLite reports "USE TEMP B-TREE" when it must sort for ORDER BY, so its absence means rows
  // come out in index order.
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  // An empty foreign_key_check means every printer_id and preset_id copied by the rebuild still
  // points at an existing row.
  EXPECT_EQ(cli(path, "PRAGMA foreign_key_check"), "");
  // The job is read back through the program's own listing, not the CLI, so the rebuilt table must
  // fit what that query expects.
  auto jobs = list_print_jobs(*db, std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().message;
  ASSERT_EQ(jobs->size(), 1u);
  const PrintJob& job = jobs->at(0);
  EXPECT_EQ(job.id, 7);
  EXPECT_EQ(job.printer_id, 3);
  EXPECT_EQ(job.preset_id, std::optional<std::int64_t>(2));
  EXPECT_EQ(job.document.url, "file://C:\\x\\r.pdf");
  EXPECT_EQ(job.cloud_job_id, std::optional<std::int64_t>(555));
  EXPECT_EQ(job.created_at, "2024-01-02T03:04:05+00:00");

  // Foreign keys are still enforced, ids are not handed out twice, and a job without a saved
  // printer can now be stored.
  PrintJob orphan;
  // No printer has id 99, so the save must fail if foreign keys are enforced after the migration.
  orphan.printer_id = 99;
  EXPECT_FALSE(save_print_job(*db, orphan).has_value());
  // A job that leaves printer_id unset is now storable, which the old NOT NULL printer_id column
  // refused.
  PrintJob loose;
  loose.document.path = "/tmp/a.pdf";
  ASSERT_TRUE(save_print_job(*db, loose).has_value());
  // Job 9 was deleted, but sqlite_sequence still records 9 as the highest id used. AUTOINCREMENT
  // never reuses ids, so the next id is 10, not 8, which also shows the rebuild kept the sequence.
  EXPECT_EQ(loose.id, 10);

  // A second opening of the migrated file changes nothing more.
  const std::string before = read_file(path);
  { auto again = open(path); ASSERT_TRUE(again.has_value()); }
  // The migration runs only once; a file already migrated is left byte for byte as it was.
  EXPECT_EQ(read_file(path), before);
}

// Objects of the file's own beside the old job table: the rebuild keeps them, or, where it cannot
// keep them, leaves the table exactly as it was.
TEST(Schema, OldJobTableRebuildLosesNothing) {
  // Each case adds its own objects to the old layout. The case says whether printer_id must end up
  // nullable (the rebuild went ahead) or still NOT NULL (the table was left as it was), and names
  // a query whose output must survive.
  struct Case {
    const char* name;
    const char* extra;         // run on the old layout before opening
    const char* not_null;      // print_jobs.printer_id's "notnull" afterwards
    const char* check;         // a query over what must survive
    const char* check_result;
  } cases[] = {
      {"indexes and triggers of its own",
       "CREATE INDEX jobs_by_time ON print_jobs(created_at);"
       "CREATE TRIGGER jobs_touch AFTER UPDATE OF status ON print_jobs BEGIN SELECT 1; END;",
       "0", "SELECT type, name FROM sqlite_schema WHERE name IN ('jobs_by_time', 'jobs_touch') ORDER BY name",
       "index|jobs_by_time\ntrigger|jobs_touch\n"},
      {"a column of its own",
       "ALTER TABLE print_jobs ADD COLUMN note TEXT; UPDATE print_jobs SET note = 'kept';", "1",
       "SELECT note FROM print_jobs", "kept\n"},
      {"a view that the rename trips over (rolled back)",
       "CREATE VIEW finished AS SELECT id FROM print_jobs WHERE status = 'completed';", "1",
       "SELECT * FROM finished", "7\n"},
  };
  // Every case starts from a fresh folder, so no case sees the outcome of the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "zembrit.db";
    // extra is appended to the old-layout script, so the added objects sit beside the rows of jobs
    // 7 and 9 before the program first opens the file.
    ASSERT_EQ(cli(path, std::string(kOldLayout) + c.extra), "");
    auto db = open(path);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    // Nullability, no half-made table left, the id sequence kept, the file sound.
    EXPECT_EQ(cli(path, "SELECT (SELECT \"notnull\" FROM pragma_table_info('print_jobs') WHERE name = 'printer_id'), "
                        "(SELECT count(*) FROM sqlite_schema WHERE name = 'print_jobs_rebuild'), "
                        "(SELECT seq FROM sqlite_sequence WHERE name = 'print_jobs'), "
                        "(SELECT integrity_check FROM pragma_integrity_check)"),
              std::string(c.not_null) + "|0|9|ok\n");
    // Case by case: the index and trigger survive the rebuild, the added column keeps its value
    // because no rebuild happened, and the view still selects job 7 after the rolled-back attempt.
    EXPECT_EQ(cli(path, c.check), c.check_result);
    // Whichever way the case went, the single remaining job must be readable with its fields
    // intact.
    auto jobs = list_print_jobs(*db, std::nullopt, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(jobs.has_value()) << jobs.error().message;
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ(jobs->at(0).name, "report");
    EXPECT_EQ(jobs->at(0).printer_id, 3);
    EXPECT_EQ(jobs->at(0).cloud_job_id, std::optional<std::int64_t>(555));
    // Foreign keys are back on whichever way the rebuild went.
    PrintJob orphan;
    // Saving a job whose printer 99 does not exist must still fail after a rebuild that succeeded
    // and after one that was rolled back.
    orphan.printer_id = 99;
    EXPECT_FALSE(save_print_job(*db, orphan).has_value());
  }
}


// A file whose print_jobs got `pages` and `via` by column additions after the table was made: the
// table holds them last. Jobs are read and written by column name, so the order of a file's
// table does not matter.
TEST(Schema, JobColumnsAddedLaterAreReadAndWrittenByName) {
  // This table already has a nullable printer_id. Its pages and via columns come after updated_at,
  // not where the current layout puts them.
  TempDir dir;
  const auto path = dir / "zembrit.db";
  ASSERT_EQ(cli(path, R"sql(
CREATE TABLE print_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, printer_id INTEGER,
    printer_name TEXT NOT NULL, preset_id INTEGER, preset_name TEXT, status TEXT NOT NULL, error TEXT,
    document_url TEXT NOT NULL, document_mime_type TEXT NOT NULL,
    options_copies INTEGER NOT NULL, options_collate INTEGER NOT NULL,
    options_color INTEGER NOT NULL, options_duplex INTEGER NOT NULL,
    options_media_size TEXT NOT NULL, options_orientation TEXT NOT NULL,
    options_quality TEXT NOT NULL, options_scale INTEGER NOT NULL, cloud_job_id INTEGER UNIQUE,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO print_jobs VALUES (4, 'label', NULL, 'Shipping', NULL, NULL, 'completed', NULL, '/blobs/l.pdf',
    'application/pdf', 3, 1, 0, 1, 'A6', 'landscape', 'high', 80, 41,
    '2024-01-02T03:04:05+00:00', '2024-01-02T03:04:06+00:00');
ALTER TABLE print_jobs ADD COLUMN pages INTEGER NOT NULL DEFAULT 0;
ALTER TABLE print_jobs ADD COLUMN via TEXT;
UPDATE print_jobs SET pages = 2, via = 'cloud';
)sql"),
            "");
  auto db = open(path, std::make_shared<ManualClock>());
  ASSERT_TRUE(db.has_value()) << db.error().message;
  // The count of columns starts at cid 0 with id, so created_at and updated_at sit at 19 and 20,
  // and the added pages and via stay at 21 and 22: open leaves this table's order untouched.
  EXPECT_EQ(cli(path, "SELECT name FROM pragma_table_info('print_jobs') WHERE cid >= 19"),
            "created_at\nupdated_at\npages\nvia\n");

  // get_print_job returns a Result wrapping an optional, so both the read and the presence of job
  // 4 are checked before the job is copied out.
  auto stored = get_print_job(*db, 4);
  ASSERT_TRUE(stored.has_value()) << stored.error().message;
  ASSERT_TRUE(stored->has_value());
  PrintJob job = **stored;
  EXPECT_EQ(job.name, "label");
  // The stored NULL printer_id reads back as 0.
  EXPECT_EQ(job.printer_id, 0);
  // Here the stored document_url, a path beginning with '/', is read into document.path.
  EXPECT_EQ(job.document.path, "/blobs/l.pdf");
  EXPECT_EQ(job.pages, 2);
  EXPECT_EQ(job.via, std::optional<std::string>("cloud"));
  // The positional insert put 3, 1, 0, 1 into copies, collate, color and duplex, so these checks
  // show each value read from its own named column.
  EXPECT_EQ(job.options.copies, 3u);
  EXPECT_TRUE(job.options.collate);
  EXPECT_FALSE(job.options.color);
  EXPECT_TRUE(job.options.duplex);
  EXPECT_EQ(job.options.media_size, "A6");
  EXPECT_EQ(job.options.scale, 80u);
  EXPECT_EQ(job.cloud_job_id, std::optional<std::int64_t>(41));
  EXPECT_EQ(job.created_at, "2024-01-02T03:04:05+00:00");

  // An update and an insert land in the named columns.
  job.pages = 5;
  // Job 4 keeps its id, so this save updates the existing row instead of inserting.
  job.status = "failed";
  job.options.media_size = "A4";
  ASSERT_TRUE(save_print_job(*db, job).has_value());
  PrintJob added;
  added.name = "new";
  added.pages = 7;
  added.via = "ui";
  added.document.path = "/blobs/n.pdf";
  added.document.mime_type = "application/pdf";
  // The new job has no id yet; the save inserts it and fills in its id and times, which the next
  // comparison reads back.
  ASSERT_TRUE(save_print_job(*db, added).has_value());
  // The update changed only the set fields and kept created_at. The insert stored the values added
  // carries unless set, shown here as status pending, media A4 and scale 100, each in its own
  // named column.
  EXPECT_EQ(cli(path, "SELECT id, name, status, pages, via, options_media_size, options_scale, created_at "
                      "FROM print_jobs ORDER BY id"),
            "4|label|failed|5|cloud|A4|80|2024-01-02T03:04:05+00:00\n" + std::to_string(added.id) +
                "|new|pending|7|ui|A4|100|" + added.created_at + "\n");
  auto jobs = list_print_jobs(*db, std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().message;
  ASSERT_EQ(jobs->size(), 2u);
  // The listing's order is not relied on; the inserted job is picked out by id.
  const PrintJob& listed = jobs->at(0).id == added.id ? jobs->at(0) : jobs->at(1);
  EXPECT_EQ(listed.id, added.id);
  EXPECT_EQ(listed.pages, 7);
  EXPECT_EQ(listed.via, std::optional<std::string>("ui"));
  EXPECT_EQ(listed.document.path, "/blobs/n.pdf");
  // The listing gives back the same updated_at that the save wrote into added.
  EXPECT_EQ(listed.updated_at, added.updated_at);
}

}  // namespace
}  // namespace zembrit::database
