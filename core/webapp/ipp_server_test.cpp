// The IPP endpoint called the way the HTTP service calls it, with encoded request bodies: job
// acceptance into the database, the blob folder and the print queue, the operation dispatch and
// the job queries.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

#include "async/channel.h"
#include "async/mutex.h"
#include "base/clock.h"
#include "database/database.h"
#include "ipp/codec.h"
#include "platform/folders.h"
#include "tests/support/faulty_disk.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "types/digest.h"
#include "webapp/ipp_endpoint.h"
#include "webapp/ipp_server.h"
#include "webapp/ipp_test_util.h"
#include "webapp/deps.h"
#include "webapp/deps_test_util.h"

namespace zembrit::webapp {
namespace {

using ipp::Message;
using ipp::Value;
using zembrit::testing::run_task;
using testing::ipp_request;
using testing::shared_service;

// Drives the IPP endpoint the way the HTTP service does: each request Message is encoded to bytes,
// posted as an HttpRequest whose printer_name parameter picks the shared service, and the reply
// body is decoded again. The fixture builds a TestEngine in a temporary folder with one saved
// printer "Office" shared as a service. Tests then compare the answer with the stored rows, the
// blob files and the jobs drained from the engine's job receiver. Others set peer_is_loopback to
// act as a peer on another machine, switch the job handling mode, drop tables or switch on disk
// faults. kPdf is a minimal PDF body, 77 bytes long, used as the document of most print requests.
const std::string kPdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";

// Request-id 7 is the default that several tests read back from the answer; the operation group
// comes from ipp_request.
Message request(std::uint16_t operation, std::int32_t request_id = 7) { return ipp_request(operation, request_id); }

// An encode failure fails the current test and yields an empty body, which the endpoint answers
// with an empty reply instead of an IPP answer.
std::string bytes_of(const Message& m) {
  auto encoded = ipp::encode(m);
  EXPECT_TRUE(encoded) << encoded.error().message;
  return encoded ? std::string(encoded->begin(), encoded->end()) : std::string();
}

// The fixture owns a whole engine per test, so rows, blobs and queued jobs never leak from one
// test into the next.
class IppServerTest : public ::testing::Test {
 protected:
  // Faults of the catalogue's disk are switched on by the tests that need them.
  static void SetUpTestSuite() { zembrit::testing::FaultyDisk::install(); }

 protected:
  // The saved printer row gives printer.id, which every job accepted for "Office" must carry; the
  // service shared here is the one post() reaches by default.
  void SetUp() override {
    printer = testing::saved_printer(engine.db, "Office", "ipp://localhost/printers/Office");
    share(shared_service("Office", printer));
  }

  // Later tests share further services, some without a printer record (shared_service with a name
  // only) and one with a preset, to reach the lookup by name.
  void share(AirPrinterService service) { testing::share(engine.shared_printers, std::move(service)); }

  // The raw reply body for raw request bytes.
  std::string post(const std::string& body, const std::string& name = "Office") {
    // Mirrors what the HTTP service fills in: method, body, the printer_name route parameter and
    // the peer's address and loopback flag.
    HttpRequest http;
    http.method = "POST";
    http.body = body;
    http.params["printer_name"] = name;
    // A non-loopback address goes with peer_is_loopback false, so both fields agree on where the
    // peer is.
    http.peer_address = peer_is_loopback ? "127.0.0.1" : "192.0.2.7";
    http.peer_is_loopback = peer_is_loopback;
    // run_task drives the coroutine to completion on the calling thread, so the reply is complete
    // when it returns. Every reply, refusals included, is expected as HTTP 200 with no headers:
    // the IPP status travels in the body.
    HttpResponse reply = run_task(handle_ipp_request(deps, std::move(http)));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.headers.empty());
    return reply.body;
  }

  // A reply that does not decode fails the test and yields an empty Message, so later checks fail
  // on its default fields instead of reading garbage.
  Message call(const Message& m, const std::string& name = "Office") {
    std::string reply = post(bytes_of(m), name);
    // The decoder takes bytes, so the reply string is viewed as uint8_t without a copy.
    auto decoded = ipp::decode(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    EXPECT_TRUE(decoded) << decoded.error().message;
    return decoded ? *decoded : Message{};
  }

  // The message is taken by value, so the document goes into this copy's data and the caller's
  // message stays without one.
  Message print(Message m, std::string document = kPdf) {
    m.data.assign(document.begin(), document.end());
    return call(m);
  }

  // Reads the catalogue as it stands after the call; a failed read fails the test and yields an
  // empty list.
  std::vector<PrintJob> jobs() {
    auto all = database::list_print_jobs(engine.db, std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(all) << all.error().message;
    return all.value_or(std::vector<PrintJob>{});
  }

  // Drains the job channel without blocking. Each received job is gone from the channel, so a
  // second call sees only the jobs sent since the first. try_lock must succeed because nothing
  // else holds the receiver during a test.
  std::vector<PrintJob> queued() {
    std::vector<PrintJob> out;
    auto rx = engine.jobs.receiver->try_lock();
    EXPECT_TRUE(rx);
    while (auto job = (*rx)->try_receive()) out.push_back(*job);
    return out;
  }

  // Writes a row straight into the catalogue for printer "Office", bypassing the endpoint, with
  // the given status and error; tests that need another via overwrite it with UPDATE afterwards.
  PrintJob store(const std::string& name, const std::string& status, std::optional<std::string> error = {}) {
    return testing::stored_job(engine.db, name, "Office", status, std::move(error));
  }

  // Members are built in declaration order, so the known folders are already unavailable when the
  // engine below is made and it works only in the temporary folder.
  platform::ScopedKnownFolders no_folders{platform::unavailable_known_folders()};
  zembrit::testing::TempDir dir;
  // Needs dir before it (for its path); deps is built from it after.
  zembrit::testing::TestEngine engine{dir.path()};
  WebappDeps deps = testing::engine_deps(engine);
  Printer printer;
  // Where the requests that post() sends come from.
  bool peer_is_loopback = true;
};

// The first value of attribute `name` in `group`; nothing when either is missing, so that a wrong
// answer fails the comparison instead of the test reading through a null pointer.
std::optional<Value> value_in(const ipp::Group* group, std::string_view name) {
  const ipp::Attribute* attribute = group ? group->find(name) : nullptr;
  // An attribute present with no values is treated like a missing one.
  if (!attribute || attribute->values.empty()) return std::nullopt;
  return attribute->value();
}

// -1 never equals a stored id, so an answer without a job group or with a non-integer job-id fails
// the comparison.
std::int32_t job_id_of(const Message& answer) {
  const std::optional<Value> id = value_in(answer.group(ipp::group_tag::job), "job-id");
  return id ? id->as_int().value_or(-1) : -1;
}

// ---- job acceptance ----

TEST_F(IppServerTest, PrintJobStoresAQueuedIppJobWithItsBlobAndQueuesIt) {
  // The capture must exist before the call to see the data URL line logged during acceptance.
  zembrit::testing::LogCapture logs;
  // The log shows a data URL's body only by its base64 length, four characters per started group
  // of three bytes: 77 bytes give (77 + 2) / 3 * 4 = 104.
  Message answer = print(request(ipp::op::print_job, 41));
  // The document as a data URL: shown by its media type and the length of its body.
  EXPECT_TRUE(logs.contains(fmt::format("Data URL: data:application/pdf;base64,<{} bytes>",
                                        (kPdf.size() + 2) / 3 * 4)))
      << logs.text();
  EXPECT_EQ(answer.code, ipp::status::successful_ok);
  EXPECT_EQ(answer.request_id, 41);
  EXPECT_EQ(answer.version_major, 2);
  // Two groups: the operation group and the job group.
  ASSERT_EQ(answer.groups.size(), 2u);

  auto stored = jobs();
  ASSERT_EQ(stored.size(), 1u);
  const PrintJob& job = stored[0];
  EXPECT_EQ(job_id_of(answer), job.id);
  // What RFC 8011 4.2.1.2 requires of the answer: the job's address and state with its reasons.
  const ipp::Group* group = answer.group(ipp::group_tag::job);
  ASSERT_NE(group, nullptr);
  // The job's address is the shared service's address, "/" and the row's id, as job_uri builds it.
  EXPECT_EQ(value_in(group, "job-uri"), Value::uri(fmt::format("ipp://desk.local:8631/printers/Office/{}", job.id)));
  // A job saved as "queued" is pending (3) with reason job-queued, as job_state_of and
  // job_state_reason give it.
  EXPECT_EQ(value_in(group, "job-state"), Value::enumeration(3));
  EXPECT_EQ(value_in(group, "job-state-reasons"), Value::keyword("job-queued"));
  EXPECT_EQ(job.status, "queued") << "on the queue, so taken up again after a stop";
  EXPECT_EQ(job.via, "ipp");
  EXPECT_TRUE(job.name.starts_with("job_")) << job.name;
  EXPECT_EQ(job.printer_id, printer.id);
  EXPECT_EQ(job.printer_name, "Office");
  EXPECT_EQ(job.options, PrintOptions::defaults());
  EXPECT_FALSE(job.preset_name);
  // The blob name is derived from the content: "sha512-", the base64url SHA-512 digest of the
  // document, and ".pdf" for its media type, so the same document always maps to the same file.
  const std::string blob = "sha512-" + digest::base64url(digest::sha512(kPdf)) + ".pdf";
  EXPECT_EQ(job.document.path, blob);
  EXPECT_EQ(job.document.mime_type, "application/pdf");
  EXPECT_EQ(zembrit::testing::read_file(engine.folders.blobs_dir / blob), kPdf);

  auto in_queue = queued();
  ASSERT_EQ(in_queue.size(), 1u);
  EXPECT_EQ(in_queue[0].id, job.id);
  // The catalogue keeps the blob's bare name, while the job sent on the queue carries a file URL
  // to the blob's full path.
  EXPECT_TRUE(in_queue[0].document.url.starts_with("file:///")) << in_queue[0].document.url;
  EXPECT_EQ(in_queue[0].document.url, "file://" + (engine.folders.blobs_dir / blob).string());
}

// Rejected requests still use up a default job number. Print-Job, a rejected Print-Job, then a
// Send-Document without job-id in Silent mode leave two rows, and the third request's name is the
// first's number plus 2.
TEST_F(IppServerTest, DefaultNamesCountUpAndFailedRequestsUseUpTheirNumber) {
  Message first = print(request(ipp::op::print_job));
  ASSERT_TRUE(engine.job_handling->set(JobHandlingMode::Reject));
  print(request(ipp::op::print_job));
  ASSERT_TRUE(engine.job_handling->set(JobHandlingMode::Silent));
  Message third = print(request(ipp::op::send_document));
  auto stored = jobs();
  ASSERT_EQ(stored.size(), 2u);
  // Default names are "job_" followed by a number; substr(4) skips that prefix.
  auto number = [](const std::string& name) { return std::stoi(name.substr(4)); };
  // The two rows may come back in either order, so each is picked by the id its answer gave.
  const PrintJob& a = stored[0].id == job_id_of(first) ? stored[0] : stored[1];
  const PrintJob& c = stored[0].id == job_id_of(third) ? stored[0] : stored[1];
  EXPECT_EQ(number(c.name), number(a.name) + 2);
}

// One row of the attribute table: the label names the case, `attributes` writes into the request's
// job group and `expect` applies the case's changes to a job whose options start from the
// defaults.
struct OptionCase {
  std::string label;
  std::function<void(ipp::Group&)> attributes;
  std::function<void(PrintJob&)> expect;
};

class IppOptionsTest : public IppServerTest, public ::testing::WithParamInterface<OptionCase> {};

// Builds a media-col in IPP's hundredths of a millimetre. 21590 x 27940 is 215.9 x 279.4 mm, 8.5 x
// 11 in, stored as "Custom.8.5x11in". 21000 x 29700 is 210 / 25.4 = 8.267716 by 297 / 25.4 =
// 11.692913 in. Without a size only media-type is set.
ipp::Collection media_col(std::optional<std::pair<int, int>> size) {
  ipp::Collection col;
  if (size) {
    ipp::Collection dims;
    dims.set("x-dimension", Value::integer(size->first)).set("y-dimension", Value::integer(size->second));
    col.set("media-size", Value::collection(dims));
  }
  col.set("media-type", Value::keyword("stationery"));
  return col;
}

// The expected job is the stored row with its options reset to the defaults and the case's changes
// applied, so only the options the case names may differ from the defaults.
TEST_P(IppOptionsTest, AttributesBecomeOptions) {
  Message m = request(ipp::op::print_job);
  GetParam().attributes(m.add_group(ipp::group_tag::job));
  ASSERT_EQ(print(m).code, ipp::status::successful_ok);
  auto stored = jobs();
  ASSERT_EQ(stored.size(), 1u);
  PrintJob expected = stored[0];
  expected.options = PrintOptions::defaults();
  // Comparing names as well checks the job-name cases; for the others expected.name is the stored
  // name and compares equal.
  GetParam().expect(expected);
  EXPECT_EQ(stored[0].options, expected.options) << GetParam().label;
  EXPECT_EQ(stored[0].name, expected.name) << GetParam().label;
}

// The table holds copies (0 counts as none), PMCopies given as a signed number in a name, keywords
// for collate, sides, colour and media, media-col sizes, wrong syntaxes, print-quality enums (3
// draft, 5 high, 4 leaves the default) and job-name.
INSTANTIATE_TEST_SUITE_P(
    Table, IppOptionsTest,
    ::testing::Values(
        OptionCase{"copies", [](ipp::Group& g) { g.set("copies", Value::integer(3)); },
                   [](PrintJob& j) { j.options.copies = 3; }},
        OptionCase{"copies 0 is no count", [](ipp::Group& g) { g.set("copies", Value::integer(0)); },
                   [](PrintJob&) {}},
        OptionCase{"PMCopies +2",
                   [](ipp::Group& g) { g.set("com.apple.print.PrintSettings.PMCopies..n.", Value::name("+2")); },
                   [](PrintJob& j) { j.options.copies = 2; }},
        OptionCase{"PMCopies letters",
                   [](ipp::Group& g) {
                     // A PMCopies that is no number wins over copies: the job gets 1 copy, not the
                     // 5 asked for.
                     g.set("copies", Value::integer(5));
                     g.set("com.apple.print.PrintSettings.PMCopies..n.", Value::name("two"));
                   },
                   [](PrintJob& j) { j.options.copies = 1; }},
        OptionCase{"PMCopies empty",
                   [](ipp::Group& g) { g.set("com.apple.print.PrintSettings.PMCopies..n.", Value::name("")); },
                   [](PrintJob& j) { j.options.copies = 1; }},
        OptionCase{"PMCopies over 32 bits",
                   [](ipp::Group& g) {
                     // 4294967296 is 2^32, one past the largest 32-bit unsigned value, so it is
                     // treated like letters.
                     g.set("com.apple.print.PrintSettings.PMCopies..n.", Value::name("4294967296"));
                   },
                   [](PrintJob& j) { j.options.copies = 1; }},
        OptionCase{"collate, sides, colour, media",
                   [](ipp::Group& g) {
                     // two-sided-short-edge is stored as duplex, like any two-sided value the
                     // stored options can hold.
                     g.set("collate", Value::boolean(true))
                         .set("sides", Value::keyword("two-sided-short-edge"))
                         .set("print-color-mode", Value::keyword("color"))
                         .set("media", Value::keyword("iso_a5_148x210mm"));
                   },
                   [](PrintJob& j) {
                     j.options.collate = true;
                     j.options.duplex = true;
                     j.options.color = true;
                     j.options.media_size = "iso_a5_148x210mm";
                   }},
        OptionCase{"one-sided, monochrome",
                   [](ipp::Group& g) {
                     g.set("sides", Value::keyword("one-sided")).set("print-color-mode", Value::keyword("monochrome"));
                   },
                   [](PrintJob&) {}},
        OptionCase{"wrong syntaxes are ignored",
                   [](ipp::Group& g) {
                     // A keyword where copies wants an integer, a name where print-color-mode
                     // wants a keyword and an integer where print-quality wants an enum are each
                     // ignored.
                     g.set("copies", Value::keyword("3"))
                         .set("print-color-mode", Value::name("color"))
                         .set("print-quality", Value::integer(3));
                   },
                   [](PrintJob&) {}},
        OptionCase{"media-col letter",
                   [](ipp::Group& g) { g.set("media-col", Value::collection(media_col(std::pair{21590, 27940}))); },
                   [](PrintJob& j) { j.options.media_size = "Custom.8.5x11in"; }},
        OptionCase{"media-col A4",
                   [](ipp::Group& g) { g.set("media-col", Value::collection(media_col(std::pair{21000, 29700}))); },
                   [](PrintJob& j) { j.options.media_size = "Custom.8.267716x11.692913in"; }},
        OptionCase{"media-col without media-size",
                   [](ipp::Group& g) {
                     // Without media-size in media-col, the media keyword gives the size.
                     g.set("media", Value::keyword("na_letter_8.5x11in"))
                         .set("media-col", Value::collection(media_col(std::nullopt)));
                   },
                   [](PrintJob& j) { j.options.media_size = "na_letter_8.5x11in"; }},
        OptionCase{"quality draft", [](ipp::Group& g) { g.set("print-quality", Value::enumeration(3)); },
                   [](PrintJob& j) { j.options.quality = "draft"; }},
        OptionCase{"quality high", [](ipp::Group& g) { g.set("print-quality", Value::enumeration(5)); },
                   [](PrintJob& j) { j.options.quality = "high"; }},
        OptionCase{"quality 4", [](ipp::Group& g) { g.set("print-quality", Value::enumeration(4)); },
                   [](PrintJob&) {}},
        OptionCase{"job-name", [](ipp::Group& g) { g.set("job-name", Value::name("Invoice 7")); },
                   [](PrintJob& j) { j.name = "Invoice 7"; }},
        OptionCase{"job-name with language",
                   [](ipp::Group& g) { g.set("job-name", Value::name_with_language("de", "Rechnung")); },
                   [](PrintJob&) {}}));

// Zero bytes are still a document: the blob file exists with size 0 and the job is queued.
TEST_F(IppServerTest, AnEmptyPayloadIsStoredAndQueuedAsUsual) {
  Message answer = print(request(ipp::op::print_job), "");
  EXPECT_EQ(answer.code, ipp::status::successful_ok);
  auto stored = jobs();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(engine.folders.blobs_dir / stored[0].document.path));
  EXPECT_EQ(std::filesystem::file_size(engine.folders.blobs_dir / stored[0].document.path), 0u);
  EXPECT_EQ(queued().size(), 1u);
}

// Removing the blob folder first shows that a refused job creates nothing on disk, not even the
// folder.
TEST_F(IppServerTest, RejectModeRefusesIppJobsAndKeepsNothing) {
  // The engine makes the folder; a refused job must not even create it.
  ASSERT_TRUE(std::filesystem::remove(engine.folders.blobs_dir));
  ASSERT_TRUE(engine.job_handling->set(JobHandlingMode::Reject));
  // Both operations that carry a document are refused the same way, with the request's request-id
  // and no job group.
  for (auto op : {ipp::op::print_job, ipp::op::send_document}) {
    Message answer = print(request(op, 9));
    EXPECT_EQ(answer.code, ipp::status::server_error_not_accepting_jobs);
    EXPECT_EQ(answer.request_id, 9);
    EXPECT_EQ(answer.group(ipp::group_tag::job), nullptr);
  }
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(queued().empty());
  EXPECT_FALSE(std::filesystem::exists(engine.folders.blobs_dir));

  // Only Reject refuses; Confirm still takes the job and queues it.
  ASSERT_TRUE(engine.job_handling->set(JobHandlingMode::Confirm));
  EXPECT_EQ(print(request(ipp::op::print_job)).code, ipp::status::successful_ok) << "confirm mode still queues";
  EXPECT_EQ(queued().size(), 1u);
}

// Replacing the engine's receiver with an empty one drops the channel's only receiving end, so the
// send after the save fails with "channel closed".
TEST_F(IppServerTest, AClosedQueueAnswersInternalErrorAndLeavesNoPendingRow) {
  {
    auto rx = engine.jobs.receiver->try_lock();
    ASSERT_TRUE(rx);
    **rx = async::Receiver<PrintJob>{};  // the job loop is gone
  }
  zembrit::testing::LogCapture logs;
  Message answer = print(request(ipp::op::print_job));
  EXPECT_EQ(answer.code, ipp::status::server_error_internal_error);
  EXPECT_EQ(answer.group(ipp::group_tag::job), nullptr);
  auto stored = jobs();
  // The row saved before the send stays, marked "failed" with the queue error, so no job is left
  // pending that would be taken up at the next start.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, "failed");
  EXPECT_EQ(stored[0].error, "Failed to queue print job: channel closed");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to queue print job: channel closed")) << logs.text();
}

// Without the print_jobs table the save fails: the answer is internal-error, the error is logged
// and nothing reaches the queue.
TEST_F(IppServerTest, ASaveFailureAnswersInternalErrorWithoutARow) {
  ASSERT_TRUE(engine.db.lock()->execute("DROP TABLE print_jobs"));
  zembrit::testing::LogCapture logs;
  Message answer = print(request(ipp::op::print_job));
  EXPECT_EQ(answer.code, ipp::status::server_error_internal_error);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to save print job to database: ")) << logs.text();
  EXPECT_TRUE(queued().empty());
}

// A job the catalogue cannot take is refused with a status that says whether to send it again
// and a status-message that says why; nothing of it is kept or queued.
TEST_F(IppServerTest, StorageFaultsAreRefusedWithTheirCause) {
  using zembrit::testing::FaultyDisk;
  // Each case gives the IPP status the client sees and the start of the status-message, which ends
  // with the database's own wording in brackets.
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"locked by another program", ipp::status::server_error_busy,
       "The job catalogue is in use by another program (database is locked)"},
      {"disk full", ipp::status::server_error_internal_error, "The disk is full (database or disk is full)"},
      {"failing sync", ipp::status::server_error_internal_error, "The job catalogue could not be written (disk I/O error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lock case holds an exclusive transaction in a second SQLite session on the same file;
    // the other cases switch on a disk fault for the duration of the call.
    std::optional<zembrit::testing::SqliteSession> other;
    std::optional<FaultyDisk::Fault> fault;
    if (c.name == "locked by another program") {
      other.emplace(engine.folders.db_path);
      ASSERT_TRUE(other->run("BEGIN EXCLUSIVE;"));
    } else {
      fault.emplace(c.name == "disk full" ? FaultyDisk::Kind::Full : FaultyDisk::Kind::FailingSync);
    }
    Message answer = print(request(ipp::op::print_job));
    // Ending the fault and rolling back right after the call lets the following checks read a
    // working catalogue.
    fault.reset();
    if (other) {
      ASSERT_TRUE(other->run("ROLLBACK;"));
    }
    // A locked catalogue is answered busy (the client may send again later); a full disk and a
    // failing sync are internal errors.
    EXPECT_EQ(answer.code, c.status);
    const std::optional<Value> message = value_in(answer.group(ipp::group_tag::operation), "status-message");
    ASSERT_TRUE(message.has_value() && message->as_string());
    EXPECT_TRUE(message->as_string()->starts_with(c.message)) << *message->as_string();
    EXPECT_EQ(answer.group(ipp::group_tag::job), nullptr);
    EXPECT_TRUE(jobs().empty());
    EXPECT_TRUE(queued().empty());
  }
}

// A service shared with a name only is resolved by the printer's name in the catalogue; "Office"
// exists there, "Ghost" does not.
TEST_F(IppServerTest, AServiceWithoutAPrinterRecordFindsItByNameOrAnswersNotFound) {
  share(shared_service("Office"));
  EXPECT_EQ(print(request(ipp::op::print_job)).code, ipp::status::successful_ok) << "found in the database";

  share(shared_service("Ghost"));
  zembrit::testing::LogCapture logs;
  Message m = request(ipp::op::print_job);
  m.data.assign(kPdf.begin(), kPdf.end());
  Message answer = call(m, "Ghost");
  EXPECT_EQ(answer.code, ipp::status::client_error_not_found);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to get printer: Printer not found"));
  // The Ghost request saved nothing: only the first job is in the catalogue.
  EXPECT_EQ(jobs().size(), 1u);
}

// Reading the preset back gives its stored form, which the shared service and the expected options
// use.
TEST_F(IppServerTest, APresetServiceGivesItsOptionsWhereTheRequestGivesNone) {
  PrintPreset preset;
  preset.name = "Labels";
  preset.printer = "Office";
  preset.options.copies = 2;
  preset.options.media_size = "Custom.4x6in";
  preset.options.color = true;
  ASSERT_TRUE(database::save_preset(engine.db, preset));
  auto presets = database::get_presets(engine.db);
  ASSERT_TRUE(presets && presets->size() == 1u);
  preset = presets->front();
  // The service's name differs from the printer's; the job is still stored under the printer
  // "Office" with the preset's name.
  share(shared_service("Labels_via_Office", printer, preset));
  Message m = request(ipp::op::print_job);
  m.add_group(ipp::group_tag::job).set("copies", Value::integer(5));
  m.data.assign(kPdf.begin(), kPdf.end());
  ASSERT_EQ(call(m, "Labels_via_Office").code, ipp::status::successful_ok);
  auto stored = jobs();
  ASSERT_EQ(stored.size(), 1u);
  PrintOptions expected = preset.options;
  // The request's copies overrides the preset's; every other option comes from the preset.
  expected.copies = 5;
  EXPECT_EQ(stored[0].options, expected);
  EXPECT_EQ(stored[0].preset_name, "Labels");
  EXPECT_EQ(stored[0].printer_name, "Office");
}

// ---- the endpoint's refusals and the dispatch ----

TEST_F(IppServerTest, BodiesThatAreNoRequestForAServiceGetAnEmptyReply) {
  struct Case {
    std::string body;
    std::string name;
    log::Level level;
    std::string log;
  };
  // A sound Get-Printer-Attributes used below for the names no service has.
  const std::string valid = bytes_of(request(ipp::op::get_printer_attributes, 7));
  // A Print-Job whose job attribute nests 100,000 collections (about 1.1 MB).
  std::string deep("\x02\x00\x00\x02\x00\x00\x00\x01\x02\x34\x00\x01" "c\x00\x00", 15);
  // 100,000 repeats of an 11-byte sequence after a 15-byte start make 1,100,015 bytes, well past
  // the nesting depth of 16 named in the expected log.
  for (int i = 0; i < 100'000; ++i) deep.append("\x4A\x00\x00\x00\x01m\x34\x00\x00\x00\x00", 11);
  // Each body yields an empty reply: too short to hold an IPP header (Warn) or not parseable
  // (Error), and every case logs its byte count at Debug first.
  for (const Case& c : {Case{"", "Office", log::Level::Warn, "Error: IPP request too short"},
                        Case{deep, "Office", log::Level::Error,
                             "Error parsing IPP request: IPP message nests collections deeper than 16"},
                        Case{"\x02\x00\x00\x0b\x00\x00\x00", "Office", log::Level::Warn, "Error: IPP request too short"},
                        Case{"not an IPP request at all", "Office", log::Level::Error, "Error parsing IPP request: "}}) {
    zembrit::testing::LogCapture logs;
    EXPECT_EQ(post(c.body, c.name), "") << c.log;
    EXPECT_TRUE(logs.contains(c.level, c.log)) << logs.text();
    EXPECT_TRUE(logs.contains(log::Level::Debug, fmt::format("Received {} bytes of IPP data", c.body.size())));
  }
  // A request for a name no service has (the lookup is exact): client-error-not-found.
  for (const char* name : {"office", "Nobody"}) {
    zembrit::testing::LogCapture logs;
    const std::string reply = post(valid, name);
    auto answer = ipp::decode(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(answer->code, ipp::status::client_error_not_found) << name;
    EXPECT_EQ(answer->request_id, 7) << name;
    EXPECT_TRUE(logs.contains(log::Level::Warn, std::string("Printer not found: ") + name)) << logs.text();
  }
  EXPECT_TRUE(jobs().empty());
}

TEST_F(IppServerTest, InvalidAndUnsupportedOperationsAnswerOperationNotSupported) {
  // Codes outside any known operation are logged as invalid, with no "Operation: " line before the
  // warning.
  for (std::uint16_t code : {0x000F, 0x0001, 0x4010, 0x0000}) {
    zembrit::testing::LogCapture logs;
    Message answer = call(request(code, 3));
    EXPECT_EQ(answer.code, ipp::status::server_error_operation_not_supported);
    EXPECT_EQ(answer.request_id, 3);
    EXPECT_TRUE(logs.contains(log::Level::Warn, fmt::format("Invalid operation code: {}", code)));
    EXPECT_FALSE(logs.contains("Operation: "));
  }
  // Known operations this printer does not serve are logged by name at Info, then warned as
  // unsupported.
  for (auto [code, name] : {std::pair<std::uint16_t, std::string>{0x000C, "HoldJob"}, {0x4002, "CupsGetPrinters"},
                            {0x0003, "PrintUri"}, {0x0012, "PurgeJobs"}, {0x4028, "CupsCreateLocalPrinter"}}) {
    zembrit::testing::LogCapture logs;
    EXPECT_EQ(call(request(code)).code, ipp::status::server_error_operation_not_supported);
    EXPECT_TRUE(logs.contains(log::Level::Info, "Operation: " + name));
    EXPECT_TRUE(logs.contains(log::Level::Warn, "Unsupported operation: " + name));
  }
}

// An answer is in the request's version (RFC 8011 4.1.8): 1.1 for 1.x, 2.0 for 2.x.
TEST_F(IppServerTest, ValidateJobAnswersIdleAndAcceptingInTheRequestsVersion) {
  // Each row is the request's major and minor and the minor the answer must carry: 1.0 is answered
  // in 1.1 and 2.2 in 2.0, the major kept.
  for (auto [major, minor, answered_minor] : {std::tuple{1, 1, 1}, {1, 0, 1}, {2, 0, 0}, {2, 2, 0}}) {
    Message m = Message::request(ipp::op::validate_job, 99, static_cast<std::uint8_t>(major),
                                 static_cast<std::uint8_t>(minor));
    // Message::request is given an explicit version here, so the standard operation attributes are
    // copied from a request made by ipp_request.
    m.groups = request(0).groups;
    Message answer = call(m);
    EXPECT_EQ(answer.code, ipp::status::successful_ok);
    EXPECT_EQ(answer.version_major, major);
    EXPECT_EQ(answer.version_minor, answered_minor);
  }
  Message m = Message::request(ipp::op::validate_job, 99, 2, 0);
  m.groups = request(0).groups;
  Message answer = call(m);
  EXPECT_EQ(answer.request_id, 99);
  const ipp::Group* operation = answer.group(ipp::group_tag::operation);
  ASSERT_NE(operation, nullptr);
  // Every answer opens with attributes-charset utf-8 and attributes-natural-language en, whatever
  // the operation.
  EXPECT_EQ(value_in(operation, "attributes-charset"), Value::charset("utf-8"));
  EXPECT_EQ(value_in(operation, "attributes-natural-language"), Value::natural_language("en"));
  const ipp::Group* printer_group = answer.group(ipp::group_tag::printer);
  ASSERT_NE(printer_group, nullptr);
  // Validate-Job reports the printer idle (3) and accepting jobs.
  EXPECT_EQ(value_in(printer_group, "printer-state"), Value::enumeration(3));
  EXPECT_EQ(value_in(printer_group, "printer-is-accepting-jobs"), Value::boolean(true));
}

// Create-Job stores a job that waits for its document (pending-held), with the request's name.
TEST_F(IppServerTest, CreateJobStoresAHeldJobOfThePrinterFoundByName) {
  // A service without a printer record, so Create-Job finds "Office" by name.
  share(shared_service("Office"));
  Message m = request(ipp::op::create_job, 12);
  // The front group is the operation group, where Create-Job takes job-name from here.
  m.groups.front().set("job-name", Value::name("Later"));
  Message answer = call(m);
  EXPECT_EQ(answer.code, ipp::status::successful_ok);
  EXPECT_EQ(answer.request_id, 12);
  const std::int32_t id = job_id_of(answer);
  const ipp::Group* job = answer.group(ipp::group_tag::job);
  ASSERT_NE(job, nullptr) << ::testing::PrintToString(answer);
  EXPECT_EQ(value_in(job, "job-state"), Value::enumeration(4));
  EXPECT_EQ(value_in(job, "job-state-reasons"), Value::keyword("job-incoming"));
  EXPECT_EQ(value_in(job, "job-uri"), Value::uri(fmt::format("ipp://desk.local:8631/printers/Office/{}", id)));
  auto stored = jobs();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, id);
  EXPECT_EQ(stored[0].status, "held");
  EXPECT_EQ(stored[0].name, "Later");
  EXPECT_EQ(stored[0].via, "ipp");
}

// ---- job queries ----

std::vector<std::string> names_of(const Message& answer) {
  // A job group without a string job-name adds "", so the count of groups is kept.
  std::vector<std::string> out;
  for (const auto& g : answer.groups)
    if (g.tag == ipp::group_tag::job) {
      const std::optional<Value> name = value_in(&g, "job-name");
      const std::string* text = name ? name->as_string() : nullptr;
      out.push_back(text ? *text : "");
    }
  return out;
}

// Sorted so the comparison does not depend on the order in which the answer lists attributes.
std::vector<std::string> attribute_names(const ipp::Group& group) {
  std::vector<std::string> out;
  for (const auto& a : group.attributes) out.push_back(a.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(IppServerTest, GetJobsListsTheJobsWhichJobsSelectsNewestFirst) {
  store("done", "completed");
  store("waiting", "queued");
  store("broken", "failed", "Failed to print: out of paper");
  using Names = std::vector<std::string>;
  // Every attribute is requested so job-name and job-state appear in each group.
  auto get_jobs_with = [&](std::optional<Value> which) {
    Message m = request(ipp::op::get_jobs);
    if (which) m.groups[0].set("which-jobs", *which);
    m.groups[0].set("requested-attributes", std::vector<Value>{Value::keyword("all")});
    return call(m);
  };
  // Equal creation times sort in the database's own order: compare as sets.
  auto sorted = [](Names n) {
    std::sort(n.begin(), n.end());
    return n;
  };
  EXPECT_EQ(sorted(names_of(get_jobs_with(std::nullopt))), (Names{"broken", "waiting"}));
  EXPECT_EQ(names_of(get_jobs_with(Value::keyword("completed"))), (Names{"done"}));
  EXPECT_EQ(sorted(names_of(get_jobs_with(Value::keyword("all")))), (Names{"broken", "done", "waiting"}));
  // which-jobs given as a name rather than a keyword is ignored and the default applies; the
  // default lists the failed job along with the queued one, but not the completed one.
  EXPECT_EQ(sorted(names_of(get_jobs_with(Value::name("completed")))), (Names{"broken", "waiting"}));

  Message all = get_jobs_with(Value::keyword("all"));
  for (const auto& g : all.groups) {
    if (g.tag != ipp::group_tag::job) continue;
    const std::optional<Value> name_value = value_in(&g, "job-name");
    const std::optional<Value> state_value = value_in(&g, "job-state");
    ASSERT_TRUE(name_value && name_value->as_string() && state_value && state_value->as_int())
        << ::testing::PrintToString(g);
    const std::string name = *name_value->as_string();
    const int state = *state_value->as_int();
    if (name == "done") {
      // completed is 9, queued 3 and failed 8 (aborted); only the failed job has its error as
      // job-state-message.
      EXPECT_EQ(state, 9);
    }
    if (name == "waiting") {
      EXPECT_EQ(state, 3);
    }
    if (name == "broken") {
      EXPECT_EQ(state, 8) << "a failed job is aborted";
      EXPECT_EQ(value_in(&g, "job-state-message"), Value::text("Failed to print: out of paper"));
    } else {
      EXPECT_EQ(g.find("job-state-message"), nullptr);
    }
  }
}

// The IPP job-state of each stored status: a job the user canceled is canceled (7).
TEST(IppJobState, EachStoredStatusHasItsJobState) {
  // pending and queued are both 3, so a job that is waiting shows the same state whichever of the
  // two it is stored as.
  const std::pair<const char*, int> cases[] = {{"pending", 3}, {"queued", 3},     {"processing", 5},
                                               {"canceled", 7}, {"failed", 8}, {"completed", 9}};
  for (const auto& [status, state] : cases) EXPECT_EQ(job_state_of(status), state) << status;
}

// "limit" caps the listed jobs after which-jobs has chosen them; a limit below 1 or of another
// syntax limits nothing.
TEST_F(IppServerTest, GetJobsListsAtMostTheLimitsNumberOfJobs) {
  store("done", "completed");
  store("waiting", "queued");
  store("broken", "failed");
  store("held", "pending");
  struct Case {
    std::optional<Value> limit;
    std::string which;
    std::size_t listed;
  };
  // The four stored jobs: one completed and three that are not. A limit of 3 on not-completed
  // lists all three, 2 on completed finds only one, and 0, -5 or a keyword "2" list all four.
  const std::vector<Case> cases = {
      {Value::integer(1), "all", 1},        {Value::integer(2), "all", 2},
      {Value::integer(3), "not-completed", 3}, {Value::integer(10), "all", 4},
      {Value::integer(2), "completed", 1},  {Value::integer(0), "all", 4},
      {Value::integer(-5), "all", 4},       {Value::keyword("2"), "all", 4},
      {std::nullopt, "all", 4},
  };
  for (const Case& c : cases) {
    Message m = request(ipp::op::get_jobs);
    m.groups[0].set("which-jobs", Value::keyword(c.which));
    m.groups[0].set("requested-attributes", Value::keyword("job-name"));
    if (c.limit) m.groups[0].set("limit", *c.limit);
    Message answer = call(m);
    // The label names the limit by its debug text, or "no limit", and the which-jobs value.
    const std::string label = (c.limit ? c.limit->debug() : std::string("no limit")) + ", " + c.which;
    EXPECT_EQ(answer.code, ipp::status::successful_ok) << label;
    EXPECT_EQ(names_of(answer).size(), c.listed) << label;
  }
}

TEST_F(IppServerTest, RequestedAttributesFilterTheJobGroups) {
  // The stored error gives the job a job-state-message to filter.
  store("waiting", "queued", "a note");
  using Names = std::vector<std::string>;
  auto groups_for = [&](std::vector<Value> requested) {
    Message m = request(ipp::op::get_jobs);
    if (!requested.empty()) m.groups[0].set("requested-attributes", requested);
    Message answer = call(m);
    std::vector<Names> out;
    for (const auto& g : answer.groups)
      if (g.tag == ipp::group_tag::job) out.push_back(attribute_names(g));
    return out;
  };
  // The job description attributes of RFC 8011 5.3 that a stored job has.
  const Names every{"job-id",           "job-name",          "job-originating-user-name", "job-printer-up-time",
                    "job-printer-uri",  "job-state",         "job-state-message",         "job-state-reasons",
                    "job-uri",          "number-of-documents", "time-at-completed",       "time-at-creation",
                    "time-at-processing"};
  // Without requested-attributes Get-Jobs shows only job-id and job-uri.
  EXPECT_EQ(groups_for({}), (std::vector<Names>{{"job-id", "job-uri"}})) << "the default of Get-Jobs";
  EXPECT_EQ(groups_for({Value::keyword("job-id"), Value::keyword("job-name")}),
            (std::vector<Names>{{"job-id", "job-name"}}));
  EXPECT_EQ(groups_for({Value::keyword("job-id")}), (std::vector<Names>{{"job-id"}})) << "one value";
  EXPECT_EQ(groups_for({Value::keyword("job-state-message")}), (std::vector<Names>{{"job-state-message"}}));
  // "none" leaves each job group empty, so no job group is encoded at all.
  EXPECT_EQ(groups_for({Value::keyword("none")}), (std::vector<Names>{})) << "none asks for nothing";
  for (const char* group : {"all", "job-description", "job-template"})
    EXPECT_EQ(groups_for({Value::keyword(group)}), (std::vector<Names>{every})) << group;
  // An unknown or printer attribute beside "all" changes nothing.
  EXPECT_EQ(groups_for({Value::keyword("all"), Value::keyword("printer-name")}), (std::vector<Names>{every}));
  // A job group that nothing passes is empty, and an empty group has no encoding.
  EXPECT_EQ(groups_for({Value::keyword("printer-name"), Value::keyword("printer-uri")}), (std::vector<Names>{}));
}

TEST_F(IppServerTest, GetJobAttributesReportsTheStoredJob) {
  // A failed, a completed and a pending job, to check state, reasons and the completion time.
  PrintJob failed = store("broken", "failed", "Failed to print: jammed");
  PrintJob done = store("done", "completed");
  PrintJob waiting = store("waiting", "pending");
  auto ask = [&](std::optional<Value> id) {
    Message m = request(ipp::op::get_job_attributes, 5);
    if (id) m.groups[0].set("job-id", *id);
    return call(m);
  };
  // job-id is given as a 32-bit integer, IPP's syntax for it.
  Message answer = ask(Value::integer(static_cast<std::int32_t>(failed.id)));
  ASSERT_EQ(answer.code, ipp::status::successful_ok);
  EXPECT_EQ(answer.request_id, 5);
  const ipp::Group* job = answer.group(ipp::group_tag::job);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(value_in(job, "job-state"), Value::enumeration(8));
  // A failed job is aborted (8) with reason aborted-by-system.
  EXPECT_EQ(value_in(job, "job-state-reasons"), Value::keyword("aborted-by-system"));
  EXPECT_EQ(value_in(job, "job-uri"), Value::uri(fmt::format("ipp://desk.local:8631/printers/Office/{}", failed.id)));
  EXPECT_EQ(value_in(job, "job-printer-uri"), Value::uri("ipp://desk.local:8631/printers/Office"));
  EXPECT_EQ(value_in(job, "job-name"), Value::name("broken"));
  // A job stored directly has no requesting-user-name, so its owner shows as "anonymous".
  EXPECT_EQ(value_in(job, "job-originating-user-name"), Value::name("anonymous"));
  // Seconds since 1970, as printer-up-time counts: the stored creation time, and the last change
  // for an ended job.
  const auto created = read_rfc3339(failed.created_at);
  ASSERT_TRUE(created) << failed.created_at;
  // time-at-creation is the stored creation time in whole seconds since 1970, narrowed to 32 bits.
  EXPECT_EQ(value_in(job, "time-at-creation"),
            Value::integer(static_cast<std::int32_t>(created->time_since_epoch().count())));
  // An ended job has an integer time-at-completed; a pending one has the out-of-band no-value
  // instead.
  EXPECT_EQ(value_in(job, "time-at-completed")->tag, ipp::value_tag::integer);
  EXPECT_EQ(value_in(job, "job-state-message"), Value::text("Failed to print: jammed"));
  EXPECT_EQ(value_in(ask(Value::integer(static_cast<std::int32_t>(waiting.id))).group(ipp::group_tag::job),
                     "time-at-completed")
                ->tag,
            ipp::value_tag::no_value);
  EXPECT_EQ(value_in(ask(Value::integer(static_cast<std::int32_t>(done.id))).group(ipp::group_tag::job), "job-state"),
            Value::enumeration(9));
  EXPECT_EQ(value_in(ask(Value::integer(static_cast<std::int32_t>(waiting.id))).group(ipp::group_tag::job), "job-state"),
            Value::enumeration(3));

  struct Case {
    std::optional<Value> id;
    std::uint16_t status;
    std::string log;
  };
  // A missing job-id and one of the wrong syntax are bad requests; 0 and an id no row has are not
  // found.
  for (const Case& c : {Case{std::nullopt, ipp::status::client_error_bad_request, "No job-id provided in request"},
                        Case{Value::text("1"), ipp::status::client_error_bad_request, "No job-id provided in request"},
                        Case{Value::integer(0), ipp::status::client_error_not_found, "Job 0 not found"},
                        Case{Value::integer(4711), ipp::status::client_error_not_found, "Job 4711 not found"}}) {
    zembrit::testing::LogCapture logs;
    Message refused = ask(c.id);
    EXPECT_EQ(refused.code, c.status) << c.log;
    // A refused Get-Job-Attributes answers with the operation group only.
    EXPECT_EQ(refused.groups.size(), 1u);
    EXPECT_TRUE(logs.contains(log::Level::Error, c.log)) << logs.text();
  }
}

TEST_F(IppServerTest, APeerOnAnotherMachineSeesNamesAndErrorsOfIppJobsOnly) {
  // Each stored job's via and whether a peer on another machine may see its name and error.
  struct Origin {
    std::optional<std::string> via;
    bool shown_to_others;
  };
  // Only jobs that came over IPP show their name and error to other machines; api, cloud, ui and a
  // job without via show neither.
  const std::vector<Origin> origins = {{"ipp", true}, {"api", false}, {"cloud", false}, {"ui", false}, {std::nullopt, false}};
  std::map<std::int64_t, Origin> by_id;
  for (const Origin& o : origins) {
    PrintJob job = store("name of " + o.via.value_or("none"), "failed", "error of " + o.via.value_or("none"));
    job.via = o.via;
    // via is kept from the insert: write it directly.
    ASSERT_TRUE(engine.db.lock()->execute("UPDATE print_jobs SET via = ? WHERE id = ?", o.via, job.id));
    by_id.emplace(job.id, o);
  }
  // The same listing and lookups as this machine's client and as a peer on another machine.
  for (const bool loopback : {true, false}) {
    SCOPED_TRACE(loopback ? "from this machine" : "from another machine");
    peer_is_loopback = loopback;
    Message listing = request(ipp::op::get_jobs);
    listing.groups[0].set("requested-attributes", Value::keyword("all"));
    Message listed = call(listing);
    std::size_t groups = 0;
    for (const auto& g : listed.groups) {
      if (g.tag != ipp::group_tag::job) continue;
      ++groups;
      const std::optional<Value> id_value = value_in(&g, "job-id");
      ASSERT_TRUE(id_value && id_value->as_int()) << ::testing::PrintToString(g);
      const auto id = *id_value->as_int();
      const Origin& o = by_id.at(id);
      SCOPED_TRACE(o.via.value_or("no via"));
      // This machine's own clients see every name and error; job-state is shown to everyone.
      const bool shown = loopback || o.shown_to_others;
      EXPECT_EQ(g.find("job-name") != nullptr, shown);
      EXPECT_EQ(g.find("job-state-message") != nullptr, shown);
      EXPECT_NE(g.find("job-state"), nullptr);

      // Get-Job-Attributes hides the same attributes as the listing for the same job.
      Message m = request(ipp::op::get_job_attributes);
      m.groups[0].set("job-id", Value::integer(id));
      Message one = call(m);
      const ipp::Group* job = one.group(ipp::group_tag::job);
      ASSERT_NE(job, nullptr);
      EXPECT_EQ(job->find("job-name") != nullptr, shown);
      EXPECT_EQ(job->find("job-state-message") != nullptr, shown);
      if (shown) {
        EXPECT_EQ(value_in(job, "job-name"), Value::name("name of " + o.via.value_or("none")));
        EXPECT_EQ(value_in(job, "job-state-message"), Value::text("error of " + o.via.value_or("none")));
      }
    }
    // Hidden attributes do not hide jobs: every stored job is listed either way.
    EXPECT_EQ(groups, origins.size());
  }
}

// Jobs taken over IPP belong to the requesting-user-name that asked for them: Get-Jobs with
// my-jobs lists that user's only, and a peer on another machine cancels its user's jobs and no
// others (neither another user's nor one whose owner this run does not know).
TEST_F(IppServerTest, APeerOnAnotherMachineListsAndCancelsItsUsersJobsOnly) {
  // Every request in this test comes from another machine.
  peer_is_loopback = false;
  auto as = [](Message m, const std::string& user) {
    m.groups[0].set("requesting-user-name", Value::name(user));
    return m;
  };
  // ann prints one job and bob two, each owned by the requesting-user-name that sent it.
  const std::int32_t ann = job_id_of(print(as(request(ipp::op::print_job), "ann")));
  const std::int32_t bob = job_id_of(print(as(request(ipp::op::print_job), "bob")));
  const std::int32_t bobs_second = job_id_of(print(as(request(ipp::op::print_job), "bob")));
  ASSERT_GT(ann, 0);
  ASSERT_GT(bob, 0);
  ASSERT_GT(bobs_second, 0);
  // An IPP job stored outside this run: its owner is unknown here, so no user may cancel it from
  // another machine.
  PrintJob earlier = store("left by an earlier run", "queued");
  ASSERT_TRUE(engine.db.lock()->execute("UPDATE print_jobs SET via = 'ipp' WHERE id = ?", earlier.id));

  Message mine = as(request(ipp::op::get_jobs), "ann");
  mine.groups[0].set("my-jobs", Value::boolean(true));
  mine.groups[0].set("requested-attributes", Value::keyword("job-originating-user-name"));
  // With my-jobs only ann's job is listed, shown with her name as job-originating-user-name.
  Message listed = call(mine);
  ASSERT_EQ(listed.code, ipp::status::successful_ok);
  std::vector<std::optional<Value>> owners;
  for (const auto& g : listed.groups)
    if (g.tag == ipp::group_tag::job) owners.push_back(value_in(&g, "job-originating-user-name"));
  EXPECT_EQ(owners, std::vector<std::optional<Value>>{Value::name("ann")});

  auto cancel = [&](std::int64_t id, const std::string& user) {
    Message m = as(request(ipp::op::cancel_job), user);
    m.groups[0].set("job-id", Value::integer(static_cast<std::int32_t>(id)));
    return call(m).code;
  };
  // ann may not cancel bob's job, nor the job of the earlier run.
  EXPECT_EQ(cancel(bob, "ann"), ipp::status::client_error_not_authorized);
  EXPECT_EQ(cancel(earlier.id, "ann"), ipp::status::client_error_not_authorized);
  EXPECT_EQ(cancel(ann, "ann"), ipp::status::successful_ok);
  // Cancel-My-Jobs without job-ids cancels both of bob's jobs at once.
  EXPECT_EQ(call(as(request(ipp::op::cancel_my_jobs), "bob")).code, ipp::status::successful_ok);

  std::map<std::int64_t, std::string> statuses;
  for (const PrintJob& job : jobs()) statuses[job.id] = job.status;
  // Of the four jobs only the earlier run's stays queued.
  EXPECT_EQ(statuses, (std::map<std::int64_t, std::string>{
                          {ann, "canceled"}, {bob, "canceled"}, {bobs_second, "canceled"}, {earlier.id, "queued"}}));
}

TEST_F(IppServerTest, CompressedDocumentsAreRefusedAndMakeNoJob) {
  struct Case {
    std::vector<Value> compression;  // empty: no compression attribute
    std::uint16_t status;
  };
  // Absent, or the keyword "none", is accepted. Any other keyword, "none" as a name, or "none"
  // beside another value is refused.
  const std::vector<Case> cases = {
      {{}, ipp::status::successful_ok},
      {{Value::keyword("none")}, ipp::status::successful_ok},
      {{Value::keyword("gzip")}, ipp::status::client_error_compression_not_supported},
      {{Value::keyword("deflate")}, ipp::status::client_error_compression_not_supported},
      {{Value::keyword("compress")}, ipp::status::client_error_compression_not_supported},
      {{Value::name("none")}, ipp::status::client_error_compression_not_supported},
      {{Value::keyword("none"), Value::keyword("gzip")}, ipp::status::client_error_compression_not_supported},
  };
  // Validate-Job is refused the same way but never makes a job, even when it is answered
  // successful-ok.
  for (const std::uint16_t operation : {ipp::op::print_job, ipp::op::send_document, ipp::op::validate_job}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(operation) + " " + (c.compression.empty() ? "-" : c.compression[0].debug()));
      // Jobs add up across cases, so each case compares with the count before its call.
      const auto before = jobs().size();
      Message m = request(operation, 31);
      if (!c.compression.empty()) m.groups[0].set("compression", c.compression);
      // A gzip stream's first bytes.
      Message answer = print(m, std::string("\x1f\x8b\x08\x00", 4) + kPdf);
      EXPECT_EQ(answer.code, c.status);
      EXPECT_EQ(answer.request_id, 31);
      const bool refused = c.status != ipp::status::successful_ok;
      const bool makes_job = operation != ipp::op::validate_job && !refused;
      EXPECT_EQ(jobs().size(), before + (makes_job ? 1 : 0));
      // queued() drains the channel in each case, so at most the one job of this case is found.
      EXPECT_EQ(queued().size(), makes_job ? 1u : 0u);
      if (refused) {
        // A refusal returns the offending compression in the unsupported-attributes group.
        EXPECT_NE(answer.group(ipp::group_tag::unsupported), nullptr);
      }
    }
  }
}

TEST_F(IppServerTest, JobQueriesAnswerInternalErrorWhenTheDatabaseFails) {
  // Without the print_jobs table every catalogue read fails.
  ASSERT_TRUE(engine.db.lock()->execute("DROP TABLE print_jobs"));
  zembrit::testing::LogCapture logs;
  Message listed = call(request(ipp::op::get_jobs));
  EXPECT_EQ(listed.code, ipp::status::server_error_internal_error);
  // The failed listing answers with the operation group only, not a partial list.
  EXPECT_EQ(listed.groups.size(), 1u);
  Message m = request(ipp::op::get_job_attributes);
  m.groups[0].set("job-id", Value::integer(1));
  EXPECT_EQ(call(m).code, ipp::status::server_error_internal_error);
  // Each query logs its own failure, the listing's for all jobs and the lookup's for one job.
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to get print jobs from database: "));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to get print job from database: "));
}

}  // namespace
}  // namespace zembrit::webapp
