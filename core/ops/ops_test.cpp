// The seventeen operations through a real worker and the global API object, against a temporary
// database and test engine; rows are checked with the sqlite3 CLI and jobs at the print queue.

#include <nlohmann/json.hpp>

#include "async/channel.h"
#include "async/mutex.h"
#include "database/database.h"
#include "ops/worker_fixture_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_cli.h"

namespace zembrit {
namespace {

using nlohmann::json;

// Runs each case of a JavaScript table { name: () => value } and returns, per name, either
// {"ok": value} or {"error": "<Error name>: <message>"}.
constexpr std::string_view kRunTable = R"js(
  const out = {};
  for (const [name, run] of Object.entries(cases)) {
    try {
      out[name] = { ok: await run() ?? null };
    } catch (e) {
      out[name] = { error: `${e.name}: ${e.message}` };
    }
  }
  return out;
)js";

// The fixture for these tests. SetUp gives each test a worker with the extension loaded. Tests
// then run JavaScript case tables through it and check three things: the values returned, the rows
// written (read through the sqlite3 CLI), and the jobs that reached the print queue.
class OpsTest : public testing::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    // An empty script is loaded first, so table() has a worker to run against even in tests that
    // define no hooks. AHookMeetingAFullQueueFailsAtOnce loads its own source afterwards.
    load("");
  }

  // Wraps the cases in an object literal ahead of kRunTable; the doubled braces are fmt's escape
  // for literal braces. For example, "a: () => 1," becomes "const cases = { a: () => 1, };" and
  // parses to {"a":{"ok":1}}. A failed script records the error through EXPECT_TRUE and yields an
  // empty object.
  json table(std::string_view cases) {
    auto text = json_of(fmt::format("const cases = {{ {} }};\n{}", cases, kRunTable));
    EXPECT_TRUE(text) << text.error().message;
    return text ? json::parse(*text) : json::object();
  }

  // Drains the print queue without waiting: try_receive is called until it comes back empty. The
  // jobs are taken out, so a later call sees only jobs queued after this one.
  std::vector<PrintJob> queued() {
    std::vector<PrintJob> out;
    auto receiver = engine.jobs.receiver->try_lock();
    while (auto job = (*receiver)->try_receive()) out.push_back(std::move(*job));
    return out;
  }

  // Runs one statement through the sqlite3 CLI against the engine's database file and returns its
  // stdout. Rows come back one per line with columns joined by '|', e.g. "web|P|queued\n"; a
  // statement with no result rows gives an empty string.
  std::string sql(const std::string& statement) {
    auto result = testing::sqlite3_cli(engine.folders.db_path, statement);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }

  // Stores an idle printer through the database layer and returns the saved record. That record
  // carries the id later compared with a job's printer_id.
  Printer save_printer(std::string name, bool is_default = false) {
    Printer printer;
    printer.name = std::move(name);
    printer.state = "idle";
    printer.is_default = is_default;
    auto saved = database::save_printer(engine.db, printer);
    EXPECT_TRUE(saved) << saved.error().message;
    return *saved;
  }
};

// Document ids are strings parsed as signed 64-bit decimal. "9223372036854775808" is one past the
// largest value, and "-9223372036854775809" one below the smallest. "+5" parses to 5, so it finds
// what set_document(5, ...) stored.
TEST_F(OpsTest, DocumentsAndPrintOptions) {
  auto r = table(R"js(
    letters: () => zembrit.get_document("abc"),
    empty: () => zembrit.get_document(""),
    missing: () => zembrit.get_document(42),
    zeros: () => zembrit.get_document("007"),
    nullId: () => zembrit.get_document(null),
    tooLarge: () => zembrit.set_document("9223372036854775808", { url: "file:///a.pdf" }),
    tooSmall: () => zembrit.set_document("-9223372036854775809", { url: "file:///a.pdf" }),
    badData: () => zembrit.set_document("1", { url: "file:///a.pdf", data: "nope" }),
    noUrl: () => zembrit.set_document("1", { path: "a.pdf" }),
    plusFive: () => { zembrit.set_document(5, { url: "file:///five.pdf" }); return zembrit.get_document("+5"); },
    optionsReplaced: () => { zembrit.set_print_options({ copies: 3, color: true });
                             zembrit.set_print_options({ copies: 2 }); return zembrit.get_print_options(); },
    badOptions: () => zembrit.set_print_options({ copies: "two" }),
  )js");
  EXPECT_EQ(r["letters"]["error"], "Error: invalid digit found in string");
  EXPECT_EQ(r["empty"]["error"], "Error: cannot parse integer from empty string");
  EXPECT_EQ(r["missing"]["error"], "Error: Document 42 not found");
  // The message repeats the id as given, "007", though it parses as 7.
  EXPECT_EQ(r["zeros"]["error"], "Error: Document 007 not found");
  EXPECT_EQ(r["nullId"]["error"].get<std::string>().rfind("TypeError: ", 0), 0u) << r["nullId"];
  EXPECT_EQ(r["tooLarge"]["error"], "Error: number too large to fit in target type");
  EXPECT_EQ(r["tooSmall"]["error"], "Error: number too small to fit in target type");
  EXPECT_EQ(r["badData"]["error"].get<std::string>().rfind("TypeError: ", 0), 0u) << r["badData"];
  EXPECT_EQ(r["noUrl"]["error"], "TypeError: missing field `url`");
  // Fields left out of the stored document come back filled: an empty path, null data and a PDF
  // mime type.
  EXPECT_EQ(r["plusFive"]["ok"], json::parse(R"({"url":"file:///five.pdf","path":"","data":null,"mime_type":"application/pdf"})"));
  // set_print_options replaces all options rather than merging: the second call gave only copies,
  // so color falls back to false and the rest to their defaults.
  EXPECT_EQ(r["optionsReplaced"]["ok"],
            json::parse(R"({"copies":2,"collate":false,"color":false,"duplex":false,"media_size":"A4","orientation":"portrait","quality":"normal","scale":100})"));
  EXPECT_EQ(r["badOptions"]["error"].get<std::string>().rfind("TypeError: ", 0), 0u);
  // Nothing was stored under the refused ids.
  std::lock_guard lock(engine.documents->mutex);
  // Only the document set under 5 is in the map, so each refused set_document stored nothing.
  EXPECT_EQ(engine.documents->map.size(), 1u);
  EXPECT_EQ(engine.documents->map.at(5).url, "file:///five.pdf");
}

// copies must be a whole number in the unsigned 32-bit range, 0 to 4294967295. 1e10 is too large,
// -1 is negative, 2.7 has a fraction and NaN is no number, so each is refused with the value shown
// as JavaScript prints it.
TEST_F(OpsTest, ACopiesCountIsNeverRoundedOrClamped) {
  auto r = table(R"js(
    set: () => { zembrit.set_print_options({ copies: 7 }); return zembrit.get_print_options().copies; },
    huge: () => zembrit.set_print_options({ copies: 1e10 }),
    negative: () => zembrit.set_print_options({ copies: -1 }),
    fraction: () => zembrit.set_print_options({ copies: 2.7 }),
    notANumber: () => zembrit.set_print_options({ copies: NaN }),
    kept: () => zembrit.get_print_options().copies,
    job: () => zembrit.create_print_job({ name: "many", document: { url: "https://example.com/a.pdf" }, options: { copies: 1e10 } }),
  )js");
  EXPECT_EQ(r["set"]["ok"], 7);
  // Each pair is a case name and the text its message must show for the refused value; 1e10
  // appears as 10000000000.
  const std::pair<const char*, const char*> refused[] = {
      {"huge", "10000000000"}, {"negative", "-1"}, {"fraction", "2.7"}, {"notANumber", "NaN"}};
  for (const auto& [name, shown] : refused) {
    EXPECT_EQ(r[name]["error"],
              fmt::format("TypeError: invalid value for `copies`: {}, expected an integer from 0 to 4294967295", shown))
        << name;
  }
  // A refused value changes nothing.
  EXPECT_EQ(r["kept"]["ok"], 7);
  // Inside a job, the message names the nested field as options.copies.
  EXPECT_EQ(r["job"]["error"],
            "TypeError: invalid value for `options.copies`: 10000000000, expected an integer from 0 to 4294967295");
  // The job with bad options left no row behind.
  EXPECT_EQ(sql("SELECT count(*) FROM print_jobs;"), "0\n");
}

TEST_F(OpsTest, LoggingWritesTheTextUnchanged) {
  // Captures log records for the test. Only records with the zembrit::ops target are compared, so
  // other logging cannot disturb the check.
  testing::LogCapture logs;
  auto r = table(R"js(
    all: () => { zembrit.trace("t1"); zembrit.debug("d1"); zembrit.info("i1"); zembrit.warn("w1"); zembrit.error("e1");
                 zembrit.log({ a: [1, 2] }); zembrit.greet(5); zembrit.log("plain \"text\""); },
  )js");
  // Makes sure the case ran to completion, so an empty record list cannot pass by accident.
  ASSERT_TRUE(r["all"].contains("ok")) << r;
  std::vector<std::pair<log::Level, std::string>> seen;
  for (const auto& record : logs.records()) {
    if (record.target == "zembrit::ops") seen.emplace_back(record.level, record.message);
  }
  // log writes at Debug. It shows an object in inspected form ("{ a: [ 1, 2 ] }") and a string as
  // is, without added quotes. greet(5) produces an Info record with an empty message.
  std::vector<std::pair<log::Level, std::string>> expected{
      {log::Level::Trace, "t1"}, {log::Level::Debug, "d1"}, {log::Level::Info, "i1"},
      {log::Level::Warn, "w1"},  {log::Level::Error, "e1"}, {log::Level::Debug, "{ a: [ 1, 2 ] }"},
      {log::Level::Info, ""},    {log::Level::Debug, "plain \"text\""}};
  EXPECT_EQ(seen, expected);
}

// A document needs a URL: with neither URL nor path it is refused, and a path alone fails URL
// parsing. Valid jobs are created in order.
TEST_F(OpsTest, CreatePrintJob) {
  auto r = table(R"js(
    noDocument: () => zembrit.create_print_job({ name: "a", document: { url: "", path: "" } }),
    pathOnly: () => zembrit.create_print_job({ name: "a", document: { url: "", path: "/tmp/x.pdf" } }),
    notAJob: () => zembrit.create_print_job({ name: 5 }),
    http: () => zembrit.create_print_job({ name: "web", printer_name: "P", document: { url: "https://example.com/files/report.pdf" } }),
    data: () => zembrit.create_print_job({ name: "inline", document: { url: "data:application/pdf;base64,JVBERi0xLjQK" } }),
  )js");
  EXPECT_EQ(r["noDocument"]["error"], "Error: Invalid document path or URL");
  EXPECT_EQ(r["pathOnly"]["error"], "Error: Failed to parse URL: relative URL without a base");
  EXPECT_EQ(r["notAJob"]["error"].get<std::string>().rfind("TypeError: ", 0), 0u) << r["notAJob"];
  auto web = r["http"]["ok"];
  ASSERT_TRUE(web.is_object()) << r["http"];
  EXPECT_GT(web["id"].get<int64_t>(), 0);
  // The returned record says pending even though its row is queued, as the SQL check below shows.
  EXPECT_EQ(web["status"], "pending");
  // An https document gets a non-empty local path.
  EXPECT_FALSE(web["document"]["path"].get<std::string>().empty());
  // A data document's content is in the blob store, so the job can print.
  auto inline_job = r["data"]["ok"];
  ASSERT_TRUE(inline_job.is_object()) << r["data"];
  // A data URL's path is relative to the blob store. The file there must hold the decoded content,
  // the bytes the test expects.
  auto blob = engine.folders.blobs_dir / inline_job["document"]["path"].get<std::string>();
  EXPECT_EQ(testing::read_file(blob), "%PDF-1.4\n");
  auto jobs = queued();
  // Only the two valid jobs reached the queue, in the order they were created.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].name, "web");
  EXPECT_EQ(jobs[1].name, "inline");
  // Queued at once, so the rows say so: a "pending" row is a job kept for confirmation, which the
  // next start would leave alone.
  EXPECT_EQ(sql("SELECT name, printer_name, status FROM print_jobs ORDER BY id;"), "web|P|queued\ninline||queued\n");
}

// A job made from another job's record ({ ...job }) is a new row: the id and cloud job id it
// carries name the other job, which stays as it was.
TEST_F(OpsTest, CreatePrintJobFromAnExistingJobMakesANewOne) {
  // The existing job is saved directly in the database as completed with cloud id 55. The
  // JavaScript copies then pass its id and cloud id along.
  PrintJob original;
  original.name = "original";
  original.status = "completed";
  original.cloud_job_id = 55;
  ASSERT_TRUE(database::save_print_job(engine.db, original));
  // The cases below hard-code id 1, so the saved row must have that id.
  ASSERT_EQ(original.id, 1);
  auto r = table(R"js(
    byId: () => zembrit.create_print_job({ id: 1, name: "copy of original", document: { url: "https://example.com/a.pdf" } }),
    byCloudId: () => zembrit.create_print_job({ id: 1, cloud_job_id: 55, name: "cloud copy", document: { url: "https://example.com/a.pdf" } }),
  )js");
  ASSERT_TRUE(r["byId"]["ok"].is_object()) << r["byId"];
  ASSERT_TRUE(r["byCloudId"]["ok"].is_object()) << r["byCloudId"];
  // The id passed in is ignored; the copies get the next ids, 2 and 3.
  EXPECT_EQ(r["byId"]["ok"]["id"], 2);
  EXPECT_EQ(r["byCloudId"]["ok"]["id"], 3);
  // The carried cloud id is dropped from the copy, so 55 stays only on the original row.
  EXPECT_TRUE(r["byCloudId"]["ok"]["cloud_job_id"].is_null()) << r["byCloudId"];
  // ifnull turns a NULL cloud id into an empty column so it can be compared as text.
  EXPECT_EQ(sql("SELECT id, name, status, ifnull(cloud_job_id, '') FROM print_jobs ORDER BY id;"),
            "1|original|completed|55\n2|copy of original|queued|\n3|cloud copy|queued|\n");
}

// The printer is chosen by printer_name: the new job's printer_id matches the saved "Office". A
// repeated cloud id returns the existing job (new_record false, name still "cloud") instead of
// creating one. A plain number id is refused, while a BigInt is read in decimal.
TEST_F(OpsTest, FindOrCreateByCloudJobIdCreatesOnceAndChoosesThePrinter) {
  auto printer = save_printer("Office");
  auto r = table(R"js(
    first: () => zembrit.find_or_create_by_cloud_job_id("77", { name: "cloud", printer_name: "Office", document: { url: "https://example.com/a.pdf" } }),
    second: () => zembrit.find_or_create_by_cloud_job_id("77", { name: "again", printer_name: "Office", document: { url: "https://example.com/a.pdf" } }),
    letters: () => zembrit.find_or_create_by_cloud_job_id("abc", { printer_name: "Office", document: { url: "https://example.com/b.pdf" } }),
    number: () => zembrit.find_or_create_by_cloud_job_id(78, { printer_name: "Office", document: { url: "https://example.com/b.pdf" } }),
    bigint: () => zembrit.find_or_create_by_cloud_job_id(79n, { name: "big", printer_name: "Office", document: { url: "https://example.com/c.pdf" } }),
    bigintAgain: () => zembrit.find_or_create_by_cloud_job_id("79", { name: "big again", printer_name: "Office", document: { url: "https://example.com/c.pdf" } }),
    bigintTooLarge: () => zembrit.find_or_create_by_cloud_job_id(2n ** 63n, { printer_name: "Office", document: { url: "https://example.com/d.pdf" } }),
    bigintNegative: () => zembrit.find_or_create_by_cloud_job_id(-80n, { name: "negative", printer_name: "Office", document: { url: "https://example.com/e.pdf" } }),
  )js");
  ASSERT_TRUE(r["first"]["ok"].is_object()) << r["first"];
  EXPECT_TRUE(r["first"]["ok"]["new_record"].get<bool>());
  EXPECT_EQ(r["first"]["ok"]["printer_id"], printer.id);
  EXPECT_EQ(r["first"]["ok"]["cloud_job_id"], 77);
  ASSERT_TRUE(r["second"]["ok"].is_object()) << r["second"];
  EXPECT_FALSE(r["second"]["ok"]["new_record"].get<bool>());
  EXPECT_EQ(r["second"]["ok"]["name"], "cloud");
  EXPECT_EQ(r["letters"]["error"], "Error: invalid digit found in string");
  EXPECT_EQ(r["number"]["error"], "Error: cannot parse integer from empty string");
  // A BigInt id is taken in decimal, as the document operations take it.
  ASSERT_TRUE(r["bigint"]["ok"].is_object()) << r["bigint"];
  EXPECT_TRUE(r["bigint"]["ok"]["new_record"].get<bool>());
  EXPECT_EQ(r["bigint"]["ok"]["cloud_job_id"], 79);
  ASSERT_TRUE(r["bigintAgain"]["ok"].is_object()) << r["bigintAgain"];
  EXPECT_FALSE(r["bigintAgain"]["ok"]["new_record"].get<bool>());
  EXPECT_EQ(r["bigintAgain"]["ok"]["name"], "big");
  EXPECT_EQ(r["bigintTooLarge"]["error"], "Error: number too large to fit in target type");
  ASSERT_TRUE(r["bigintNegative"]["ok"].is_object()) << r["bigintNegative"];
  EXPECT_EQ(r["bigintNegative"]["ok"]["cloud_job_id"], -80);
  // Only the three new jobs were queued: 77, 79 and -80. The repeated ids added nothing.
  EXPECT_EQ(queued().size(), 3u);
  EXPECT_EQ(sql("SELECT cloud_job_id, name, printer_name, status FROM print_jobs ORDER BY id;"),
            "77|cloud|Office|queued\n79|big|Office|queued\n-80|negative|Office|queued\n");
}

// The named printer does not exist, so the job needs a default. Each attempt uses a fresh cloud id
// so no earlier job is found. With a default preset saved, its printer decides the outcome: the
// default printer "Fallback" is not used when the preset has none.
TEST_F(OpsTest, FindOrCreatePrinterChoiceFailures) {
  const std::string job = R"({ printer_name: "Nowhere", document: { url: "https://example.com/a.pdf" } })";
  auto none = table("none: () => zembrit.find_or_create_by_cloud_job_id('1', " + job + "),");
  EXPECT_EQ(none["none"]["error"], "Error: No default printer found");

  PrintPreset preset;
  preset.name = "Default";
  preset.is_default = true;
  ASSERT_TRUE(database::save_preset(engine.db, preset));
  save_printer("Fallback", true);
  auto no_printer = table("noPrinter: () => zembrit.find_or_create_by_cloud_job_id('2', " + job + "),");
  EXPECT_EQ(no_printer["noPrinter"]["error"], "Error: Default preset has no printer");

  // An UPDATE produces no output, so an empty result means it succeeded.
  ASSERT_TRUE(sql("UPDATE presets SET printer = 'Gone';").empty());
  auto gone = table("gone: () => zembrit.find_or_create_by_cloud_job_id('3', " + job + "),");
  EXPECT_EQ(gone["gone"]["error"], "Error: Default preset's printer Gone not found in database");
  // None of the failed choices left a row or a queued job.
  EXPECT_EQ(sql("SELECT count(*) FROM print_jobs;"), "0\n");
  EXPECT_TRUE(queued().empty());
}

TEST_F(OpsTest, TokenEndpointPrintersAndCloudEvents) {
  save_printer("Office");
  // These printers go into the engine's in-memory registry, not the database. get_printers returns
  // only them, in insertion order, and leaves out "Office", which exists only as a database row.
  for (auto [name, state] : {std::pair{"Zeta", "idle"}, std::pair{"Alpha", "offline"}}) {
    Printer printer;
    printer.name = name;
    printer.state = state;
    engine.printers->upsert(printer);
  }
  engine.token->set("secret");
  // Subscribing before the table runs lets the events sent by the cloud calls be received
  // afterwards; only the first one is checked.
  auto events = engine.event_sender.subscribe();
  auto r = table(R"js(
    endpoint: () => zembrit.get_endpoint(),
    printers: async () => (await zembrit.get_printers()).map((p) => p.name),
    token: () => zembrit.get_oauth_token(),
    signedOut: async () => { await zembrit.unauthorized(); return zembrit.get_oauth_token(); },
    established: () => zembrit.cloud_print_established(),
    disconnected: () => zembrit.cloud_print_disconnected(),
  )js");
  EXPECT_EQ(r["endpoint"]["ok"], endpoint);
  EXPECT_EQ(r["printers"]["ok"], json::parse(R"(["Zeta","Alpha"])"));
  EXPECT_EQ(r["token"]["ok"], json::parse(R"({"token":"secret","token_type":"bearer"})"));
  EXPECT_EQ(r["signedOut"]["ok"], json::parse(R"({"token":"","token_type":"bearer"})"));
  // Signed out means no token at all.
  EXPECT_EQ(engine.token->get(), std::nullopt);
  // unauthorized clears the token and sends an OAuth callback with an empty code; this reads that
  // callback.
  auto callback = engine.oauth_callbacks.receiver->try_lock();
  auto sent = (*callback)->try_receive();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->code, "");
  auto first = events.try_receive();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<CloudPrintEvent>(first->value));
}

TEST_F(OpsTest, AHookMeetingAFullQueueFailsAtOnce) {
  load("export default { async created() { await zembrit.create_print_job({ name: 'from hook', document: { url: 'https://example.com/x.pdf' } }); } };\n");
  {
    // The queue is filled to capacity with empty jobs. The braces end the sender lock before the
    // hook runs, so only the queue's capacity stands in the hook's way.
    auto sender = engine.jobs.sender->try_lock();
    for (size_t i = 0; i < kPrintQueueCapacity; ++i) ASSERT_TRUE((*sender)->try_send(PrintJob{}));
  }
  // The hook awaits create_print_job, so the full queue's error surfaces as the hook call's own
  // failure.
  auto called = call("created");
  ASSERT_FALSE(called);
  EXPECT_NE(called.error().message.find("Failed to send print job: queue is full"), std::string::npos) << called.error().message;
  // The job stays saved, marked as the failure it is: it will never be printed.
  EXPECT_EQ(sql("SELECT name, status, error FROM print_jobs;"),
            "from hook|failed|Failed to send print job: queue is full\n");
}

}  // namespace
}  // namespace zembrit
