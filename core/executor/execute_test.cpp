// One job through execute_job with a fake script worker and a fake print_job: the request it
// prints, the hooks it calls, the events it announces and how hooks change the job.

#include <gtest/gtest.h>

#include <filesystem>

#include "executor/executor.h"
#include "executor/fake_worker_test_util.h"
#include "platform/folders.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/job_deps.h"
#include "tests/support/test_engine.h"
#include "types/events.h"

namespace zembrit::executor {
namespace {

using test::FakeWorker;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

const ipp::Attribute* find(const ipp::Message& m, std::uint8_t group, std::string_view name) {
  const ipp::Group* g = m.group(group);
  return g ? g->find(name) : nullptr;
}

// Each test gets a fresh temporary engine folder, a fake worker and an executor whose print
// function records the request instead of sending it. The fields below are built in declaration
// order, so `dir` exists before `engine` uses its path.
class ExecuteJob : public ::testing::Test {
 protected:
  // The executor's capabilities list matches the four events the fake worker offers, so every hook
  // in it runs unless a test narrows `exec->capabilities`.
  void SetUp() override {
    // `job_with_blob` writes into this folder, so it must exist before any test makes a job.
    std::filesystem::create_directories(engine.folders.blobs_dir);
    worker = std::make_shared<FakeWorker>(engine.documents,
                                          std::set<std::string>{"started", "fetch", "prepare", "completed"});
    // The print function appends every request to `printed`. It returns `print_outcome` when a
    // test has set one, otherwise a successful response carrying job-id 7. The HTTP settings and
    // the `spooling` callback are left empty.
    exec = JobExecutor{testing::executor_deps(engine), worker, engine.documents, {"started", "fetch", "prepare", "completed"},
                    [this](ipp::Message request) -> Result<ipp::Message> {
                      printed.push_back(request);
                      if (print_outcome) return *print_outcome;
                      auto ok = ipp::Message::response(ipp::status::successful_ok, request.request_id);
                      ok.add_group(ipp::group_tag::job).set("job-id", ipp::Value::integer(7));
                      return ok;
                    },
                    {},
                    {}};
  }

  // Writes `content` as a blob and returns job 41 for printer "Office". The document path is the
  // bare blob name, which `local_copy_path` accepts as a file directly inside the blob folder. The
  // job is always labelled application/pdf, so the tests can see when execution works out a
  // different format from the bytes.
  PrintJob job_with_blob(std::string_view content, std::string name = "doc.bin") {
    testing::write_file(engine.folders.blobs_dir / name, content);
    PrintJob job;
    job.id = 41;
    job.printer_name = "Office";
    // A `file:` URL, so `fetch_document` reads the blob without the http source-URL check.
    job.document.url = "file://" + (engine.folders.blobs_dir / name).string();
    job.document.path = name;
    job.document.mime_type = "application/pdf";
    return job;
  }

  // The job is passed by reference, so after the run a test can inspect the options, document,
  // pages and error that execution left in it.
  Result<void> run(PrintJob& job) { return testing::run_task(execute_job(*exec, job)); }

  // Collects only the events already queued. `events` is empty until a test subscribes it to the
  // engine's sender.
  std::vector<AppEvent> drain() {
    std::vector<AppEvent> out;
    while (auto e = events.try_receive()) out.push_back(*e);
    return out;
  }

  // Known folders are unavailable for the whole fixture lifetime, and this member is set up before
  // the engine is built.
  platform::ScopedKnownFolders no_folders{platform::unavailable_known_folders()};
  testing::TempDir dir;
  testing::TestEngine engine{dir.path()};
  std::shared_ptr<FakeWorker> worker;
  // Optional because a JobExecutor can only be assembled in SetUp, after `worker` exists.
  std::optional<JobExecutor> exec;
  std::vector<ipp::Message> printed;
  std::optional<Result<ipp::Message>> print_outcome;
  async::BroadcastReceiver<AppEvent> events;
};

TEST_F(ExecuteJob, OptionsBecomeTheIppAttributeTable) {
  struct Case {
    PrintOptions options;
    std::int32_t copies;
    const char* sides;
    const char* color;
    std::int32_t quality;
  };
  // Collate follows the copy count: it is true only for more than one copy.
  auto options = [](std::uint32_t copies, bool duplex, bool color, std::string quality, std::string media) {
    PrintOptions o;
    o.copies = copies;
    o.duplex = duplex;
    o.color = color;
    o.quality = std::move(quality);
    o.media_size = std::move(media);
    o.collate = copies > 1;
    return o;
  };
  // Traced expectations: a requested 0 copies goes out as 1. Duplex becomes two-sided-long-edge.
  // Quality "normal" maps to 4, "high" to 5 and "draft" to 3, while capitalised "High" also gives
  // 4. Media names pass through unchanged.
  const Case cases[] = {
      {options(0, false, false, "normal", "A4"), 1, "one-sided", "monochrome", 4},
      {options(3, true, true, "high", "Letter"), 3, "two-sided-long-edge", "color", 5},
      {options(1, false, true, "draft", "4x6"), 1, "one-sided", "color", 3},
      {options(2, true, false, "High", "iso_a5_148x210mm"), 2, "two-sided-long-edge", "monochrome", 4},
  };
  for (const auto& c : cases) {
    // The fixture lives across iterations, so requests from earlier cases must be cleared.
    printed.clear();
    PrintJob job = job_with_blob("%PDF-1.4 ascii only");
    job.options = c.options;
    ASSERT_TRUE(run(job));
    ASSERT_EQ(printed.size(), 1u);
    const ipp::Message& m = printed[0];
    EXPECT_EQ(m.version_major, 1);
    EXPECT_EQ(m.version_minor, 1);
    EXPECT_EQ(m.code, ipp::op::print_job);
    const ipp::Group* op = m.group(ipp::group_tag::operation);
    ASSERT_TRUE(op);
    std::vector<std::string> names;
    for (const auto& a : op->attributes) names.push_back(a.name);
    // The operation group holds exactly these four attributes in this order; no
    // requesting-user-name is sent.
    EXPECT_EQ(names, (std::vector<std::string>{"attributes-charset", "attributes-natural-language", "printer-uri",
                                               "job-name"}));
    EXPECT_EQ(*op->find("printer-uri")->value().as_string(), "ipp://localhost/printers/Office");
    EXPECT_EQ(*op->find("job-name")->value().as_string(), "Print Job");
    EXPECT_FALSE(op->find("requesting-user-name"));
    const ipp::Group* attrs = m.group(ipp::group_tag::job);
    ASSERT_TRUE(attrs);
    names.clear();
    for (const auto& a : attrs->attributes) names.push_back(a.name);
    EXPECT_EQ(names, (std::vector<std::string>{"copies", "collate", "sides", "print-color-mode", "media",
                                               "print-quality", "document-format"}));
    EXPECT_EQ(attrs->find("copies")->value(), ipp::Value::integer(c.copies));
    EXPECT_EQ(attrs->find("collate")->value(), ipp::Value::boolean(c.options.collate));
    EXPECT_EQ(attrs->find("sides")->value(), ipp::Value::keyword(c.sides));
    EXPECT_EQ(attrs->find("print-color-mode")->value(), ipp::Value::keyword(c.color));
    EXPECT_EQ(attrs->find("media")->value(), ipp::Value::keyword(c.options.media_size));
    EXPECT_EQ(attrs->find("print-quality")->value(), ipp::Value::enumeration(c.quality));
    // An ASCII-only PDF is still a PDF.
    EXPECT_EQ(attrs->find("document-format")->value(), ipp::Value::mime_media_type("application/pdf"));
    // The request carries the blob's bytes unchanged as its document data.
    EXPECT_EQ(std::string(m.data.begin(), m.data.end()), "%PDF-1.4 ascii only");
  }
}

// Characters that are not allowed in a URI path are percent-encoded: a space becomes %20, "#" %23,
// "/" %2F and "%" %25.
TEST_F(ExecuteJob, AnyQueueNameMakesAValidPrinterUri) {
  PrintJob job = job_with_blob("raw");
  job.printer_name = "Front desk #2/100%";
  ASSERT_TRUE(run(job));
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(*find(printed[0], ipp::group_tag::operation, "printer-uri")->value().as_string(),
            "ipp://localhost/printers/Front%20desk%20%232%2F100%25");
}

TEST_F(ExecuteJob, HooksRunInOrderAndEventsAnnounceProcessingThenCompleted) {
  events = engine.event_sender.subscribe();
  testing::LogCapture logs;
  PrintJob job = job_with_blob("plain text");
  ASSERT_TRUE(run(job));
  EXPECT_EQ(worker->events(), (std::vector<std::string>{"started", "fetch", "prepare", "completed"}));
  // On success, no hook call carries an extra text.
  for (const auto& call : worker->calls) EXPECT_FALSE(call.extra);
  const auto seen = drain();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], AppEvent(PrintJobEvent::StatusChanged{41, "processing"}));
  EXPECT_EQ(seen[1], AppEvent(PrintJobEvent::Completed{41}));
  // The content is sniffed: "plain text" replaces the application/pdf label with text/plain and
  // counts as one page.
  EXPECT_EQ(job.pages, 1);
  EXPECT_EQ(job.document.mime_type, "text/plain");
  EXPECT_EQ(job.document.data, bytes_of("plain text"));
  // `begin_job` runs once per job, seeding the worker's options cell.
  EXPECT_EQ(worker->jobs_begun, 1);
  // The documents map keeps the job's document, data included.
  EXPECT_EQ(worker->document(41).data, bytes_of("plain text"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Job was executed in ")) << logs.text();
}

// The request is built from the worker's options after "fetch". A change made in "prepare" (colour
// on) is missing from it: the request still says monochrome.
TEST_F(ExecuteJob, OptionsChangedByStartedOrFetchArePrintedButNotThoseOfPrepare) {
  worker->on("started", [](FakeWorker& w, const PrintJob&) -> Result<void> {
    w.options().copies = 4;
    return {};
  });
  worker->on("fetch", [](FakeWorker& w, const PrintJob&) -> Result<void> {
    w.options().media_size = "Letter";
    return {};
  });
  worker->on("prepare", [](FakeWorker& w, const PrintJob&) -> Result<void> {
    w.options().color = true;
    return {};
  });
  PrintJob job = job_with_blob("x");
  ASSERT_TRUE(run(job));
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(find(printed[0], ipp::group_tag::job, "copies")->value(), ipp::Value::integer(4));
  EXPECT_EQ(find(printed[0], ipp::group_tag::job, "media")->value(), ipp::Value::keyword("Letter"));
  EXPECT_EQ(find(printed[0], ipp::group_tag::job, "print-color-mode")->value(), ipp::Value::keyword("monochrome"));
  // The job's own options take the hook's change too.
  EXPECT_EQ(job.options.copies, 4u);
}

// The limit applies to the count after "started" has run. Raising 1 to 10000 is refused, lowering
// 20000 to 3 prints 3, and kMaxCopies itself still prints.
TEST_F(ExecuteJob, ACopiesCountAboveTheLimitFailsTheJobBeforeAnythingIsFetchedOrPrinted) {
  struct Case {
    std::uint32_t given;           // the job's own count
    std::optional<std::uint32_t> by_hook;  // set by "started"
    bool printed;
  } cases[] = {
      {kMaxCopies, std::nullopt, true},
      {kMaxCopies + 1, std::nullopt, false},
      {4294967295u, std::nullopt, false},
      {1, 10000, false},
      {20000, 3, true},
  };
  for (const auto& c : cases) {
    // The label shows the hook's value as 0 when the hook leaves the count alone.
    SCOPED_TRACE(fmt::format("{} then {}", c.given, c.by_hook.value_or(0)));
    printed.clear();
    worker->calls.clear();
    // The hook captures the current case by reference and is replaced on each iteration. It is
    // cleared after the loop so it holds no reference into `cases`.
    worker->on("started", [&c](FakeWorker& w, const PrintJob&) -> Result<void> {
      if (c.by_hook) w.options().copies = *c.by_hook;
      return {};
    });
    PrintJob job = job_with_blob("x");
    job.options.copies = c.given;
    auto outcome = run(job);
    // The count the refusal message must name: the hook's value when one is set, else the job's
    // own.
    const std::uint32_t asked = c.by_hook.value_or(c.given);
    if (c.printed) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      ASSERT_EQ(printed.size(), 1u);
      EXPECT_EQ(find(printed[0], ipp::group_tag::job, "copies")->value(),
                ipp::Value::integer(static_cast<std::int32_t>(asked)));
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, fmt::format("Invalid number of copies: {} (at most 9999)", asked));
    EXPECT_TRUE(printed.empty());
    // Refused before the document is fetched and before "prepare".
    EXPECT_FALSE(job.document.data);
    EXPECT_EQ(worker->events(), (std::vector<std::string>{"started", "fetch"}));
  }
  worker->on("started", nullptr);
}

TEST_F(ExecuteJob, DocumentsStoredByHooks) {
  // "fetch" supplies the data: no file is read (the document's blob does not exist).
  {
    // The path names a blob that does not exist. The print can only succeed because `fetch_step`
    // uses data already in the document and skips `fetch_document`.
    PrintJob job = job_with_blob("unused");
    job.document.path = "missing.bin";
    worker->on("fetch", [](FakeWorker& w, const PrintJob& j) -> Result<void> {
      // `document` throws when the map has no entry, so this relies on execution storing the
      // document before "fetch" runs.
      Document d = w.document(j.id);
      d.data = std::vector<std::uint8_t>{'^', 'X', 'A'};
      w.set_document(j.id, d);
      return {};
    });
    ASSERT_TRUE(run(job));
    EXPECT_EQ(printed.back().data, bytes_of("^XA"));
    // Clears the hook so the next blocks read their blobs normally.
    worker->on("fetch", nullptr);
  }
  // "prepare" replaces the data: those bytes are printed, with the format they have.
  {
    printed.clear();
    PrintJob job = job_with_blob("fetched text");
    // The bytes are replaced by PDF bytes. `document-format` follows the new bytes, not the
    // fetched text.
    worker->on("prepare", [](FakeWorker& w, const PrintJob& j) -> Result<void> {
      Document d = w.document(j.id);
      d.data = bytes_of("%PDF-1.7 prepared");
      w.set_document(j.id, d);
      return {};
    });
    ASSERT_TRUE(run(job));
    EXPECT_EQ(printed.back().data, bytes_of("%PDF-1.7 prepared"));
    EXPECT_EQ(find(printed.back(), ipp::group_tag::job, "document-format")->value(),
              ipp::Value::mime_media_type("application/pdf"));
  }
  // "prepare" stores a document without data: the fetched bytes are printed.
  {
    printed.clear();
    PrintJob job = job_with_blob("fetched again");
    // A document stored with no data makes execution fall back to the fetched bytes, and the job
    // keeps them.
    worker->on("prepare", [](FakeWorker& w, const PrintJob& j) -> Result<void> {
      Document d = w.document(j.id);
      d.data.reset();
      w.set_document(j.id, d);
      return {};
    });
    ASSERT_TRUE(run(job));
    EXPECT_EQ(printed.back().data, bytes_of("fetched again"));
    EXPECT_EQ(job.document.data, bytes_of("fetched again"));
  }
}

TEST_F(ExecuteJob, FailedPrintsRunTheErrorHookWithTheFailureText) {
  struct Case {
    Result<ipp::Message> outcome;
    std::string text;
  };
  // Only "Failed to print: x" is set here, and the expected text drops it. A
  // detailed-status-message is appended instead, as is a status-message reporting how many copies
  // were sent.
  auto failed_response = ipp::Message::response(ipp::status::server_error_internal_error, 1);
  failed_response.add_group(ipp::group_tag::operation).set("status-message", ipp::Value::text("Failed to print: x"));
  auto copies_response = ipp::Message::response(ipp::status::server_error_internal_error, 1);
  copies_response.add_group(ipp::group_tag::operation)
      .set("status-message",
           ipp::Value::text("Failed to print: Failed to start print job: full; 552 of 600 copies were sent"));
  auto rejected_response = ipp::Message::response(ipp::status::server_error_internal_error, 1);
  rejected_response.add_group(ipp::group_tag::operation)
      .set("status-message", ipp::Value::text("Failed to print: x"))
      .set("detailed-status-message", ipp::Value::text("The printer or class is not accepting jobs."));
  // Status 0x0777 is not a known code and prints as UnknownStatusCode. A failed Result rather than
  // a response gets the "Error in Windows print job: " prefix.
  const Case cases[] = {
      {failed_response, "IPP status code: ServerErrorInternalError"},
      // The spooler gave its own reason: it is kept.
      {rejected_response, "IPP status code: ServerErrorInternalError: The printer or class is not accepting jobs."},
      // Some copies went out: the text says how many.
      {copies_response,
       "IPP status code: ServerErrorInternalError: Failed to print: Failed to start print job: full; 552 of 600 "
       "copies were sent"},
      {ipp::Message::response(ipp::status::client_error_document_format_error, 1),
       "IPP status code: ClientErrorDocumentFormatError"},
      {ipp::Message::response(0x0777, 1), "IPP status code: UnknownStatusCode"},
      {fail("Missing printer-uri attribute"), "Error in Windows print job: Missing printer-uri attribute"},
  };
  for (const auto& c : cases) {
    worker->calls.clear();
    // Subscribing again each time keeps earlier cases' events out of `drain`.
    events = engine.event_sender.subscribe();
    print_outcome = c.outcome;
    PrintJob job = job_with_blob("data");
    auto outcome = run(job);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.text);
    EXPECT_EQ(job.error, c.text);
    EXPECT_EQ(worker->events(), (std::vector<std::string>{"started", "fetch", "prepare", "error"}));
    // The "error" hook receives the failure text as its extra argument, the same text as the job's
    // error and the Failed event.
    EXPECT_EQ(worker->calls.back().extra, c.text);
    const auto seen = drain();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], AppEvent(PrintJobEvent::Failed{41, c.text}));
  }
}

// The job's error stays the print failure; the hook's own failure appears only in the log.
TEST_F(ExecuteJob, AFailingErrorHookIsOnlyLogged) {
  print_outcome = ipp::Message::response(ipp::status::server_error_internal_error, 1);
  worker->on("error", [](FakeWorker&, const PrintJob&) -> Result<void> { return fail("Uncaught Error: boom"); });
  testing::LogCapture logs;
  PrintJob job = job_with_blob("data");
  auto outcome = run(job);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "IPP status code: ServerErrorInternalError");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Error in on_error handler: Uncaught Error: boom")) << logs.text();
}

TEST_F(ExecuteJob, HookFailuresBeforePrintingEndTheJobWithoutErrorHook) {
  // All three hooks are reset each round, so only `event` fails. Its error is returned unchanged
  // and no "error" hook follows: the last call is the failing event.
  for (const char* event : {"started", "fetch", "prepare"}) {
    worker->calls.clear();
    printed.clear();
    worker->on("started", nullptr);
    worker->on("fetch", nullptr);
    worker->on("prepare", nullptr);
    worker->on(event, [](FakeWorker&, const PrintJob&) -> Result<void> { return fail("Uncaught Error: no"); });
    testing::LogCapture logs;
    PrintJob job = job_with_blob("data");
    auto outcome = run(job);
    ASSERT_FALSE(outcome) << event;
    EXPECT_EQ(outcome.error().message, "Uncaught Error: no");
    EXPECT_TRUE(printed.empty());
    EXPECT_EQ(worker->events().back(), event);
    EXPECT_TRUE(logs.contains(log::Level::Error, fmt::format("Error in {} handler: Uncaught Error: no", event)));
    worker->on(event, nullptr);
  }
}

// A failure after printing is logged only: the run succeeds and the second event is still
// Completed.
TEST_F(ExecuteJob, AFailingCompletedHookLeavesThePrintedJobCompleted) {
  events = engine.event_sender.subscribe();
  worker->on("completed", [](FakeWorker&, const PrintJob&) -> Result<void> { return fail("Uncaught Error: late"); });
  testing::LogCapture logs;
  PrintJob job = job_with_blob("data");
  EXPECT_TRUE(run(job));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Error in completed handler: Uncaught Error: late")) << logs.text();
  const auto seen = drain();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], AppEvent(PrintJobEvent::Completed{41}));
}

TEST_F(ExecuteJob, HooksTheScriptDoesNotOfferAreSkipped) {
  // Hooks outside the capabilities are never called. Skipping is logged at trace level.
  exec->capabilities = {"prepare"};
  testing::LogCapture logs;
  PrintJob job = job_with_blob("data");
  ASSERT_TRUE(run(job));
  EXPECT_EQ(worker->events(), (std::vector<std::string>{"prepare"}));
  EXPECT_TRUE(logs.contains(log::Level::Trace, "Skipping started handler (not in capabilities)"));
  EXPECT_TRUE(logs.contains(log::Level::Trace, "Executing prepare handler"));
}

// A non-file, non-http address is refused with this message and nothing is printed.
TEST_F(ExecuteJob, ARefusedAddressFailsBeforeFetching) {
  PrintJob job = job_with_blob("data");
  job.document.url = "ftp://example.com/a.pdf";
  auto outcome = run(job);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Invalid URL: ftp://example.com/a.pdf");
  EXPECT_TRUE(printed.empty());
}

// Each object is on its own line with an explicit page count of 2, for the page counter to read.
TEST_F(ExecuteJob, PagesOfAPdfAndOfEverythingElse) {
  // A real two-page PDF, made by hand.
  const std::string pdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
      "2 0 obj<</Type/Pages/Kids[3 0 R 4 0 R]/Count 2>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]>>endobj\n"
      "4 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]>>endobj\n"
      "trailer<</Root 1 0 R>>\n%%EOF\n";
  PrintJob job = job_with_blob(pdf);
  ASSERT_TRUE(run(job));
  EXPECT_EQ(job.pages, 2);
  // The capture starts after the PDF job, so only the ZPL job's logs are checked.
  testing::LogCapture logs;
  // Labelled application/pdf by `job_with_blob`, these ZPL bytes fail the PDF page count, which is
  // logged as an error. Pages fall back to 1, and the format becomes application/vnd.cups-raw.
  PrintJob zpl = job_with_blob("^XA^FDx^FS^XZ", "label.zpl");
  ASSERT_TRUE(run(zpl));
  EXPECT_EQ(zpl.pages, 1);
  EXPECT_EQ(zpl.document.mime_type, "application/vnd.cups-raw");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to load PDF document or determine page count"));
}

}  // namespace
}  // namespace zembrit::executor
