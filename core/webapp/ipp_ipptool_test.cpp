// The IPP printer server behind the HTTP listener, spoken to by real clients: ipptool runs the
// test files of tests/ipp against a shared printer whose queue lives in a private cupsd and
// whose own address is an ippeveprinter; curl sends what no IPP client would.

#include <gtest/gtest.h>

#include <cstdlib>

#include "database/database.h"
#include "types/events.h"
#include "ipp/codec.h"
#include "printer/sharing.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/cupsd.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/temp_dir.h"
#include "webapp/http_test_util.h"
#include "webapp/ipp_test_util.h"

namespace zembrit::webapp {
namespace {

// The outcome of one ipptool run: its exit status, and everything it wrote to stdout and stderr,
// read back from the file they were redirected to.
struct ToolRun {
  // Stays -1 when the process did not exit normally, for example when it was ended by a signal.
  int exit_code = -1;
  std::string output;
};

// Each test gets a private cupsd with an everywhere queue "Eve", a saved printer pointing at it,
// that printer shared under the same name, a one-page PDF on disk and an HTTP server on its own
// port.
class IpptoolTest : public testing::ServiceTest {
 protected:
  // The steps depend on each other: the queue needs a running cupsd, the saved printer needs the
  // queue's URI, the share needs the saved printer, and the server is started last, once all of
  // these exist.
  void SetUp() override {
    ASSERT_TRUE(cups_.ok()) << cups_.error();
    ASSERT_TRUE(cups_.add_everywhere_queue("Eve"));
    printer_ = testing::saved_printer(engine_.db, "Eve", cups_.everywhere_printer_uri("Eve"));
    testing::share(engine_.shared_printers, testing::shared_service("Eve", printer_));
    zembrit::testing::write_file(pdf_path_, pdf_);
    server_.emplace(deps_);
    // Port 0 would mean the server is not listening, and every ipptool or curl call would fail.
    ASSERT_NE(server_->port(), 0);
  }

  std::string uri(const std::string& service = "Eve") const {
    return "ipp://127.0.0.1:" + std::to_string(server_->port()) + "/printers/" + service;
  }

  ToolRun ipptool(const std::string& file, const std::vector<std::string>& defines = {},
                  const std::string& service = "Eve") {
    const auto out = dir_ / (file + ".out");
    std::string command = "ipptool -tv -V 2.0 -T 20 -d filename=" + testing::shell_quote(pdf_path_.string()) +
                          " -d printer_name=" + testing::shell_quote(service);
    // Each define is shell-quoted as a whole, so a value with spaces stays one argument.
    for (const auto& d : defines) command += " -d " + testing::shell_quote(d);
    command += " " + testing::shell_quote(uri(service)) + " " +
               testing::shell_quote((zembrit::testing::source_dir() / "tests" / "ipp" / file).string()) + " >" +
               testing::shell_quote(out.string()) + " 2>&1";
    // std::system returns a wait status, not the exit code; WIFEXITED and WEXITSTATUS unpack it.
    int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, zembrit::testing::read_file(out)};
  }

  // Every stored print job, with no filter by printer, status or time. A database error fails the
  // test but yields an empty list, so the calling test still runs to its end.
  std::vector<PrintJob> jobs() {
    auto all = database::list_print_jobs(engine_.db, std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(all) << all.error().message;
    return all.value_or(std::vector<PrintJob>{});
  }

  zembrit::testing::PrivateCupsd cups_;
  Printer printer_;
  // 612 x 792 points is 8.5 x 11 inches, one letter-size page.
  std::string pdf_ = zembrit::testing::make_pdf({zembrit::testing::PdfPageSpec(612, 792, "")});
  std::filesystem::path pdf_path_ = dir_ / "letter.pdf";
  // Optional, so the server is built in SetUp after the share it serves exists.
  std::optional<testing::TestServer> server_;
};

// None of these three files prints, so no job may be stored.
TEST_F(IpptoolTest, PrinterAttributesValidationAndUnsupportedOperations) {
  for (const char* file : {"get-printer-attributes.test", "validate-job.test", "unsupported.test"}) {
    ToolRun run = ipptool(file);
    EXPECT_EQ(run.exit_code, 0) << file << "\n" << run.output;
  }
  EXPECT_TRUE(jobs().empty());
}

// A shared preset describes itself from its printer's queue, under its own name.
TEST_F(IpptoolTest, ASharedPresetAnswersGetPrinterAttributesUnderItsOwnName) {
  // A preset on printer "Eve", shared as its own service "Default_via_Eve" with its own info text
  // and uuid.
  PrintPreset preset;
  preset.name = "Default";
  preset.printer = "Eve";
  AirPrinterService service = testing::shared_service("Default_via_Eve", printer_, preset);
  service.info = "Preset Default via printer Eve";
  service.uuid = "50aa3006-2241-5964-bda8-5877cdb5e693";  // as the preset sharing keeps it
  testing::share(engine_.shared_printers, std::move(service));
  zembrit::testing::LogCapture logs;
  // ipptool addresses the preset's name, through both the printer_name define and the URI's path.
  ToolRun run = ipptool("get-printer-attributes.test", {}, "Default_via_Eve");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("printer-info (textWithoutLanguage) = Preset Default via printer Eve"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("printer-uri-supported (uri) = ipp://desk.local:8631/printers/Default_via_Eve"),
            std::string::npos)
      << run.output;
  // Answering for the preset must not involve a failed attempt to open a printer.
  EXPECT_FALSE(logs.contains("Failed to open printer")) << logs.text();
  // The printer itself keeps its own names.
  run = ipptool("get-printer-attributes.test");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("printer-uri-supported (uri) = ipp://desk.local:8631/printers/Eve"), std::string::npos)
      << run.output;
}

// print-job.test stores two jobs: one named "Quarterly report", and one without a job-name, which
// gets a "job_<n>" name.
TEST_F(IpptoolTest, PrintJobAndSendDocumentStoreIppJobsWithTheirOptionsAndBlob) {
  ToolRun run = ipptool("print-job.test");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto stored = jobs();
  ASSERT_EQ(stored.size(), 2u);
  const PrintJob* report = nullptr;
  const PrintJob* sent = nullptr;
  // Any job not named "Quarterly report" is taken as the other one. Two jobs of that name would
  // leave `sent` null and stop the test at the next check.
  for (const auto& job : stored) (job.name == "Quarterly report" ? report : sent) = &job;
  ASSERT_TRUE(report && sent);
  EXPECT_TRUE(sent->name.starts_with("job_")) << sent->name;
  for (const PrintJob* job : {report, sent}) {
    EXPECT_EQ(job->status, "queued");
    EXPECT_EQ(job->via, "ipp");
    EXPECT_EQ(job->printer_id, printer_.id);
    EXPECT_EQ(job->printer_name, "Eve");
    EXPECT_EQ(job->document.mime_type, "application/pdf");
    // Both blobs hold exactly the PDF that ipptool sent.
    EXPECT_EQ(zembrit::testing::read_file(engine_.folders.blobs_dir / job->document.path), pdf_);
  }
  EXPECT_EQ(report->document.path, sent->document.path) << "equal content, one blob";
  // These options come from the attributes set in print-job.test; the job without them keeps the
  // defaults.
  PrintOptions expected;
  expected.copies = 2;
  expected.duplex = true;
  expected.color = true;
  expected.quality = "high";
  expected.media_size = "Custom.8.5x11in";
  EXPECT_EQ(report->options, expected);
  EXPECT_EQ(sent->options, PrintOptions::defaults());
}

// With its sharing switched off a printer takes nothing from the network: it answers IPP as one
// that does not exist (client-error-not-found), until it is shared again.
TEST_F(IpptoolTest, AnUnsharedPrinterAnswersAsAnUnknownOne) {
  // Captures logs from before sharing is switched off, so the debug line that the refusal writes
  // is caught.
  zembrit::testing::LogCapture logs;
  // The manager works on the same database, services and registrations as the server, so disabling
  // "Eve" through it changes what the server answers.
  auto manager = printer::make_manager(printer::SharingDeps{.db = engine_.db,
                                                            .services = engine_.shared_printers,
                                                            .registrations = engine_.registrations,
                                                            .quit = engine_.quit,
                                                            .monitors = engine_.sharing_monitors});
  // run_task drives the coroutine to completion, so the printer is unshared before the first
  // request.
  zembrit::testing::run_task(manager->set_printer_enabled("Eve", false));
  for (const char* file : {"get-printer-attributes.test", "print-job.test"}) {
    ToolRun run = ipptool(file);
    // Both test files expect success, so ipptool must report a failure.
    EXPECT_NE(run.exit_code, 0) << file << "\n" << run.output;
    EXPECT_EQ(run.output.find("status-code = successful-ok"), std::string::npos) << file << "\n" << run.output;
    EXPECT_NE(run.output.find("got client-error-not-found"), std::string::npos) << file << "\n" << run.output;
  }
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Printer not shared, answering as not found: Eve")) << logs.text();
  // The request never reached the lookup of the printer itself.
  EXPECT_FALSE(logs.contains("Found printer: Eve")) << logs.text();

  // The same reply as for a name no service has: client-error-not-found.
  ipp::Message m = testing::ipp_request(ipp::op::get_printer_attributes, 1, uri());
  auto encoded = ipp::encode(m);
  ASSERT_TRUE(encoded);
  const auto file = dir_ / "get-printer-attributes.bin";
  zembrit::testing::write_file(file, std::string(encoded->begin(), encoded->end()));
  for (const char* path : {"/printers/Eve", "/printers/Nobody"}) {
    auto reply = curl({"-X", "POST", "-H", "Content-Type: application/ipp", "--data-binary", "@" + file.string(),
                       server_->url(path)});
    EXPECT_EQ(reply.status, 200) << path;
    auto answer = ipp::decode(std::span(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size()));
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->code, ipp::status::client_error_not_found) << path;
    // The request-id 1 of the request comes back in the answer.
    EXPECT_EQ(answer->request_id, 1) << path;
  }

  // Sharing again makes "Eve" answer normally, with no restart of the server.
  zembrit::testing::run_task(manager->set_printer_enabled("Eve", true));
  ToolRun shared_again = ipptool("get-printer-attributes.test");
  EXPECT_EQ(shared_again.exit_code, 0) << shared_again.output;
}

TEST_F(IpptoolTest, JobQueriesReportStoredJobs) {
  // Stores a job of printer "Eve" with the given status and error and returns its id.
  auto store = [&](const std::string& name, const std::string& status, std::optional<std::string> error) {
    return testing::stored_job(engine_.db, name, "Eve", status, std::move(error)).id;
  };
  store("done", "completed", std::nullopt);
  const auto failed = store("broken", "failed", "Failed to print: out of paper");
  store("waiting", "queued", std::nullopt);
  // job-queries.test receives the failed job's id, so it can ask for that job and its error.
  ToolRun run = ipptool("job-queries.test", {"failed_id=" + std::to_string(failed)});
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST_F(IpptoolTest, CompressedDocumentsAreRefusedAndOneRequestedAttributeIsAnswered) {
  ToolRun run = ipptool("compression.test");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  auto stored = jobs();
  // compression.test sends one compressed and one uncompressed document.
  ASSERT_EQ(stored.size(), 1u) << "only the uncompressed document makes a job";
  EXPECT_EQ(stored[0].name, "Plain");
}

// One job from Create-Job to its cancel, through the engine: the canceled job's row says so, its
// cancel is announced, and the job loop passes it over when it comes off the queue.
TEST_F(IpptoolTest, CreateJobSendDocumentAndCancelJobFollowOneStoredJob) {
  // Subscribed before ipptool runs, so the events its requests cause can be drained afterwards.
  auto events = engine_.event_sender.subscribe();
  ToolRun run = ipptool("create-job.test");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  auto stored = jobs();
  ASSERT_EQ(stored.size(), 2u);
  const PrintJob* two_parts = nullptr;
  const PrintJob* closed = nullptr;
  for (const auto& job : stored) (job.name == "Two parts" ? two_parts : closed) = &job;
  ASSERT_TRUE(two_parts && closed);
  EXPECT_EQ(two_parts->status, "canceled");
  // Three copies were set by Create-Job, and they are kept when the document arrives.
  EXPECT_EQ(two_parts->options.copies, 3u) << "Create-Job's options stay with the job";
  EXPECT_EQ(zembrit::testing::read_file(engine_.folders.blobs_dir / two_parts->document.path), pdf_);
  EXPECT_EQ(closed->status, "canceled");
  bool announced = false;
  // try_receive takes only events already sent; the loop ends when none are left. Any cancel event
  // carrying the job's id counts.
  while (auto event = events.try_receive())
    if (auto* job = event->get_if<PrintJobEvent>())
      if (auto* canceled = job->get_if<PrintJobEventCanceled>()) announced = announced || canceled->job_id == two_parts->id;
  EXPECT_TRUE(announced);
}

// A peer on another machine cancels only what came over IPP; a job of another printer is none
// of this printer's.
TEST_F(IpptoolTest, CancelJobReachesOnlyThisPrintersWaitingJobs) {
  // Three jobs: one waiting on "Eve", one waiting on another printer, and one of "Eve" already
  // completed.
  const auto own = testing::stored_job(engine_.db, "mine", "Eve", "queued", std::nullopt).id;
  const auto other = testing::stored_job(engine_.db, "elsewhere", "Other", "queued", std::nullopt).id;
  const auto done = testing::stored_job(engine_.db, "done", "Eve", "completed", std::nullopt).id;
  struct Case {
    std::int64_t id;
    std::string status;
  };
  // Each job with the status that Cancel-Job must answer: not found for the other printer's job,
  // not possible for the finished one, ok for the waiting one.
  for (const Case& c : {Case{other, "client-error-not-found"}, Case{done, "client-error-not-possible"},
                        Case{own, "successful-ok"}}) {
    const auto file = dir_ / "cancel.test";
    // A one-test ipptool file, rewritten for each case; ipptool replaces $uri with the URI given
    // on its command line.
    zembrit::testing::write_file(file, "{\n OPERATION Cancel-Job\n GROUP operation-attributes-tag\n"
                                       " ATTR charset attributes-charset utf-8\n"
                                       " ATTR naturalLanguage attributes-natural-language en\n"
                                       " ATTR uri printer-uri $uri\n ATTR integer job-id " +
                                           std::to_string(c.id) + "\n STATUS " + c.status + "\n}\n");
    const auto out = dir_ / "cancel.out";
    const std::string command = "ipptool -tv -T 20 " + testing::shell_quote(uri()) + " " +
                                testing::shell_quote(file.string()) + " >" + testing::shell_quote(out.string()) + " 2>&1";
    // The wait status is 0 only when ipptool exits with 0, that is when the STATUS in the file
    // matched.
    EXPECT_EQ(std::system(command.c_str()), 0) << c.id << " " << c.status << "\n" << zembrit::testing::read_file(out);
  }
  // Yields "?" when the lookup fails or no such job exists.
  auto status_of = [&](std::int64_t id) {
    auto job = database::get_print_job(engine_.db, id);
    return job && *job ? (*job)->status : std::string("?");
  };
  EXPECT_EQ(status_of(own), "canceled");
  // A cancel of a job that belongs to another printer leaves the job untouched.
  EXPECT_EQ(status_of(other), "queued");
  EXPECT_EQ(status_of(done), "completed");
}

// Bodies sent with curl that no IPP client would send: malformed, refused by the IPP standard,
// with a bad name, too large, or a request with no POST.
TEST_F(IpptoolTest, BodiesNoIppClientSendsGetTheEndpointsAnswers) {
  const std::string url = server_->url("/printers/Eve");
  struct Case {
    std::string label;
    std::string body;
  };
  // Four bytes, shorter than the eight-byte header every IPP request starts with; the second body
  // is plain text.
  for (const Case& c : {Case{"short", "\x02\x00\x00\x0b"}, Case{"not IPP", "this is no IPP request"}}) {
    const auto file = dir_ / (c.label + ".bin");
    zembrit::testing::write_file(file, c.body);
    // An empty "Content-Type:" makes curl leave the header out.
    auto reply = curl({"-X", "POST", "-H", "Content-Type:", "--data-binary", "@" + file.string(), url});
    EXPECT_EQ(reply.status, 200) << c.label << reply.stderr_text;
    EXPECT_EQ(reply.body, "") << c.label;
    // The empty answer carries no content type.
    EXPECT_FALSE(reply.has_header("content-type")) << c.label;
  }

  // Requests the standard refuses (RFC 8011 4.1), each with its status; a name that is no UTF-8
  // is refused before the body is read, its byte shown escaped.
  struct Refused {
    // The label also picks the path: "unknown printer" is sent to /printers/Nobody.
    std::string label;
    ipp::Message request;
    std::uint16_t status;
  };
  // A valid Get-Printer-Attributes request for "Eve" with the given request-id; each case below
  // spoils one part of it.
  auto base = [&](std::int32_t id) { return testing::ipp_request(ipp::op::get_printer_attributes, id, uri()); };
  std::vector<Refused> refused;
  refused.push_back({"request-id 0", base(0), ipp::status::client_error_bad_request});
  Refused version{"version 0.0", base(7), ipp::status::server_error_version_not_supported};
  version.request.version_major = 0;
  refused.push_back(version);
  // Has the charset and language but no printer-uri.
  Refused no_printer{"no printer-uri", ipp::Message::request(ipp::op::get_printer_attributes, 8),
                     ipp::status::client_error_bad_request};
  no_printer.request.add_group(ipp::group_tag::operation)
      .set("attributes-charset", ipp::Value::charset("utf-8"))
      .set("attributes-natural-language", ipp::Value::natural_language("en"));
  refused.push_back(no_printer);
  // Has the language and the printer-uri but no charset.
  Refused no_charset{"no charset", ipp::Message::request(ipp::op::get_printer_attributes, 9),
                     ipp::status::client_error_bad_request};
  no_charset.request.add_group(ipp::group_tag::operation)
      .set("attributes-natural-language", ipp::Value::natural_language("en"))
      .set("printer-uri", ipp::Value::uri(uri()));
  refused.push_back(no_charset);
  refused.push_back({"unknown printer", base(10), ipp::status::client_error_not_found});
  zembrit::testing::LogCapture logs;
  for (const Refused& r : refused) {
    auto encoded = ipp::encode(r.request);
    ASSERT_TRUE(encoded) << r.label;
    const auto file = dir_ / "refused.bin";
    zembrit::testing::write_file(file, std::string(encoded->begin(), encoded->end()));
    auto reply = curl({"-X", "POST", "--data-binary", "@" + file.string(),
                       server_->url(r.label == "unknown printer" ? "/printers/Nobody" : "/printers/Eve")});
    EXPECT_EQ(reply.status, 200) << r.label;
    auto answer = ipp::decode(std::span(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size()));
    ASSERT_TRUE(answer) << r.label;
    EXPECT_EQ(answer->code, r.status) << r.label;
    // A refused request gets no printer attributes group.
    EXPECT_EQ(answer->group(ipp::group_tag::printer), nullptr) << r.label;
  }
  const auto valid = dir_ / "valid.bin";
  auto encoded = ipp::encode(base(11));
  zembrit::testing::write_file(valid, std::string(encoded->begin(), encoded->end()));
  // %FF decodes to the single byte 0xFF, which is not UTF-8; the body itself is a valid request.
  auto not_utf8 = curl({"-X", "POST", "--data-binary", "@" + valid.string(), server_->url("/printers/%FF")});
  EXPECT_EQ(not_utf8.status, 400);
  EXPECT_TRUE(not_utf8.body.starts_with("Invalid URL: ")) << not_utf8.body;
  // The byte appears escaped, never raw, in the answer and in the logs.
  EXPECT_EQ(not_utf8.body.find('\xFF'), std::string::npos);
  EXPECT_EQ(logs.text().find('\xFF'), std::string::npos);

  const auto big = dir_ / "big.bin";
  // 2 MiB plus one byte, which this test expects to be refused with 413 before the body is
  // buffered in full.
  zembrit::testing::write_file(big, std::string(2'097'153, 'x'));
  auto too_big = curl({"-X", "POST", "-H", "Content-Type: application/ipp", "--data-binary", "@" + big.string(), url});
  EXPECT_EQ(too_big.status, 413) << too_big.body << too_big.stderr_text;
  EXPECT_EQ(too_big.body, "Failed to buffer the request body: length limit exceeded");
  // Neither the bad bodies nor the refused ones stored a job.
  EXPECT_TRUE(jobs().empty());

  // curl without -X or data sends GET, and the IPP route takes only POST.
  EXPECT_EQ(curl({url}).status, 405);
}

}  // namespace
}  // namespace zembrit::webapp
