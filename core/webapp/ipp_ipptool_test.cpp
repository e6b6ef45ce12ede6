// The IPP printer server behind the HTTP listener, spoken to by real clients: ipptool runs the
// test files of tests/ipp against a shared printer whose queue lives in a private cupsd and
// whose own address is an ippeveprinter; curl sends what no IPP client would.

#include <gtest/gtest.h>

#include <cstdlib>

#include "database/database.h"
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

struct ToolRun {
  int exit_code = -1;
  std::string output;
};

class IpptoolTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cups_.ok()) << cups_.error();
    ASSERT_TRUE(cups_.add_everywhere_queue("Eve"));
    printer_ = testing::saved_printer(engine_.db, "Eve", cups_.everywhere_printer_uri("Eve"));
    testing::share(engine_.shared_printers, testing::shared_service("Eve", printer_));
    zembrit::testing::write_file(pdf_path_, pdf_);
    server_.emplace(deps_);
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
    for (const auto& d : defines) command += " -d " + testing::shell_quote(d);
    command += " " + testing::shell_quote(uri(service)) + " " +
               testing::shell_quote((zembrit::testing::source_dir() / "tests" / "ipp" / file).string()) + " >" +
               testing::shell_quote(out.string()) + " 2>&1";
    int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, zembrit::testing::read_file(out)};
  }

  std::vector<PrintJob> jobs() {
    auto all = database::list_print_jobs(engine_.db, std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(all) << all.error().message;
    return all.value_or(std::vector<PrintJob>{});
  }

  zembrit::testing::PrivateCupsd cups_;
  Printer printer_;
  std::string pdf_ = zembrit::testing::make_pdf({zembrit::testing::PdfPageSpec(612, 792, "")});
  std::filesystem::path pdf_path_ = dir_ / "letter.pdf";
  std::optional<testing::TestServer> server_;
};

TEST_F(IpptoolTest, PrinterAttributesValidationAndUnsupportedOperations) {
  for (const char* file : {"get-printer-attributes.test", "validate-job.test", "unsupported.test"}) {
    ToolRun run = ipptool(file);
    EXPECT_EQ(run.exit_code, 0) << file << "\n" << run.output;
  }
  EXPECT_TRUE(jobs().empty());
}

// A shared preset describes itself from its printer's queue, under its own name.
TEST_F(IpptoolTest, ASharedPresetAnswersGetPrinterAttributesUnderItsOwnName) {
  PrintPreset preset;
  preset.name = "Default";
  preset.printer = "Eve";
  AirPrinterService service = testing::shared_service("Default_via_Eve", printer_, preset);
  service.info = "Preset Default via printer Eve";
  service.uuid = "50aa3006-2241-5964-bda8-5877cdb5e693";  // as the preset sharing keeps it
  testing::share(engine_.shared_printers, std::move(service));
  zembrit::testing::LogCapture logs;
  ToolRun run = ipptool("get-printer-attributes.test", {}, "Default_via_Eve");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("printer-info (textWithoutLanguage) = Preset Default via printer Eve"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("printer-uri-supported (uri) = ipp://desk.local:8631/printers/Default_via_Eve"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(logs.contains("Failed to open printer")) << logs.text();
  // The printer itself keeps its own names.
  run = ipptool("get-printer-attributes.test");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("printer-uri-supported (uri) = ipp://desk.local:8631/printers/Eve"), std::string::npos)
      << run.output;
}

TEST_F(IpptoolTest, PrintJobAndSendDocumentStoreIppJobsWithTheirOptionsAndBlob) {
  ToolRun run = ipptool("print-job.test");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto stored = jobs();
  ASSERT_EQ(stored.size(), 2u);
  const PrintJob* report = nullptr;
  const PrintJob* sent = nullptr;
  for (const auto& job : stored) (job.name == "Quarterly report" ? report : sent) = &job;
  ASSERT_TRUE(report && sent);
  EXPECT_TRUE(sent->name.starts_with("job_")) << sent->name;
  for (const PrintJob* job : {report, sent}) {
    EXPECT_EQ(job->status, "queued");
    EXPECT_EQ(job->via, "ipp");
    EXPECT_EQ(job->printer_id, printer_.id);
    EXPECT_EQ(job->printer_name, "Eve");
    EXPECT_EQ(job->document.mime_type, "application/pdf");
    EXPECT_EQ(zembrit::testing::read_file(engine_.folders.blobs_dir / job->document.path), pdf_);
  }
  EXPECT_EQ(report->document.path, sent->document.path) << "equal content, one blob";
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
// that does not exist (an empty reply), until it is shared again.
TEST_F(IpptoolTest, AnUnsharedPrinterAnswersAsAnUnknownOne) {
  zembrit::testing::LogCapture logs;
  auto manager = printer::make_manager(printer::SharingDeps{.db = engine_.db,
                                                            .services = engine_.shared_printers,
                                                            .registrations = engine_.registrations,
                                                            .quit = engine_.quit});
  zembrit::testing::run_task(manager->set_printer_enabled("Eve", false));
  for (const char* file : {"get-printer-attributes.test", "print-job.test"}) {
    ToolRun run = ipptool(file);
    EXPECT_NE(run.exit_code, 0) << file << "\n" << run.output;
    EXPECT_EQ(run.output.find("successful-ok"), std::string::npos) << file << "\n" << run.output;
  }
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Printer not shared, answering as not found: Eve")) << logs.text();
  EXPECT_FALSE(logs.contains("Found printer: Eve")) << logs.text();

  // The same reply as for a name no service has: status 200, no body.
  ipp::Message m = testing::ipp_request(ipp::op::get_printer_attributes, 1, uri());
  auto encoded = ipp::encode(m);
  ASSERT_TRUE(encoded);
  const auto file = dir_ / "get-printer-attributes.bin";
  zembrit::testing::write_file(file, std::string(encoded->begin(), encoded->end()));
  for (const char* path : {"/printers/Eve", "/printers/Nobody"}) {
    auto reply = curl({"-X", "POST", "-H", "Content-Type: application/ipp", "--data-binary", "@" + file.string(),
                       server_->url(path)});
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body, "") << path;
  }

  zembrit::testing::run_task(manager->set_printer_enabled("Eve", true));
  ToolRun shared_again = ipptool("get-printer-attributes.test");
  EXPECT_EQ(shared_again.exit_code, 0) << shared_again.output;
}

TEST_F(IpptoolTest, JobQueriesReportStoredJobs) {
  auto store = [&](const std::string& name, const std::string& status, std::optional<std::string> error) {
    return testing::stored_job(engine_.db, name, "Eve", status, std::move(error)).id;
  };
  store("done", "completed", std::nullopt);
  const auto failed = store("broken", "failed", "Failed to print: out of paper");
  store("waiting", "queued", std::nullopt);
  ToolRun run = ipptool("job-queries.test", {"failed_id=" + std::to_string(failed)});
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST_F(IpptoolTest, CompressedDocumentsAreRefusedAndOneRequestedAttributeIsAnswered) {
  ToolRun run = ipptool("compression.test");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  auto stored = jobs();
  ASSERT_EQ(stored.size(), 1u) << "only the uncompressed document makes a job";
  EXPECT_EQ(stored[0].name, "Plain");
}

TEST_F(IpptoolTest, CreateJobIsAnsweredWithAJobOfItsOwnAndStoresNothing) {
  ToolRun run = ipptool("create-job.test");
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(jobs().empty());
}

TEST_F(IpptoolTest, BodiesNoIppClientSendsGetTheEndpointsAnswers) {
  const std::string url = server_->url("/printers/Eve");
  struct Case {
    std::string label;
    std::string body;
    std::string path;
  };
  for (const Case& c : {Case{"short", "\x02\x00\x00\x0b", "/printers/Eve"},
                        Case{"not IPP", "this is no IPP request", "/printers/Eve"},
                        Case{"unknown printer", "", "/printers/Nobody"}}) {
    std::string body = c.body;
    if (c.label == "unknown printer") {
      // A valid Get-Printer-Attributes request, to a name no service has.
      ipp::Message m = ipp::Message::request(ipp::op::get_printer_attributes, 1);
      m.add_group(ipp::group_tag::operation)
          .set("attributes-charset", ipp::Value::charset("utf-8"))
          .set("attributes-natural-language", ipp::Value::natural_language("en"));
      auto encoded = ipp::encode(m);
      body.assign(encoded->begin(), encoded->end());
    }
    const auto file = dir_ / (c.label + ".bin");
    zembrit::testing::write_file(file, body);
    auto reply = curl({"-X", "POST", "-H", "Content-Type:", "--data-binary", "@" + file.string(), server_->url(c.path)});
    EXPECT_EQ(reply.status, 200) << c.label << reply.stderr_text;
    EXPECT_EQ(reply.body, "") << c.label;
    EXPECT_FALSE(reply.has_header("content-type")) << c.label;
  }

  const auto big = dir_ / "big.bin";
  zembrit::testing::write_file(big, std::string(2'097'153, 'x'));
  auto too_big = curl({"-X", "POST", "-H", "Content-Type: application/ipp", "--data-binary", "@" + big.string(), url});
  EXPECT_EQ(too_big.status, 413) << too_big.body << too_big.stderr_text;
  EXPECT_EQ(too_big.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_TRUE(jobs().empty());

  EXPECT_EQ(curl({url}).status, 405);
}

}  // namespace
}  // namespace zembrit::webapp
