// A real print client end to end: a queue of a private cupsd whose device is our IPP endpoint,
// `lp` of a PDF to it; CUPS' ipp backend delivers the job over IPP, it is stored as an IPP job,
// and the job loop prints it to the capture queue behind the shared printer.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "database/database.h"
#include "reactor/job_loop.h"
#include "tests/support/eventually.h"
#include "tests/support/job_deps.h"
#include "tests/support/cupsd.h"
#include "tests/support/log_capture.h"
#include "tests/support/pdf_maker.h"
#include "types/url.h"
#include "webapp/http_test_util.h"
#include "webapp/ipp_test_util.h"
#include "winprint/print_test_util.h"

namespace zembrit::webapp {
namespace {

class IppPrintClientTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cups_.ok()) << cups_.error();
    winprint::test::use_built_pdfium();
    ASSERT_TRUE(cups_.add_ppd_queue("Desk"));
    printer_ = testing::saved_printer(engine_.db, "Desk", "ipp://localhost/printers/Desk");
    testing::share(engine_.shared_printers, testing::shared_service("Desk", printer_));
    server_.emplace(deps_);
    ASSERT_NE(server_->port(), 0);

    std::filesystem::create_directories(engine_.folders.scripts_dir);
    std::string root = url::from_file_path(engine_.folders.scripts_dir)->as_str();
    if (root.back() != '/') root += '/';
    boost::asio::co_spawn(loop_io_, reactor::run_job_loop(root, job_loop_deps()), boost::asio::detached);
    loop_thread_ = std::thread([this] { loop_io_.run(); });
  }
  void TearDown() override { zembrit::testing::end_job_loop(engine_, loop_io_, loop_thread_); }

  // The job loop's deps over the same engine pieces as the service's.
  reactor::JobLoopDeps job_loop_deps() const { return zembrit::testing::job_loop_deps(engine_); }

  // What the IPP client asked, for failure messages.
  std::string operations() const {
    std::string out;
    for (const auto& m : logs_.messages())
      if (m.starts_with("Operation: ") || m.starts_with("  ")) out += m + "\n";
    return out;
  }

  zembrit::testing::LogCapture logs_;
  zembrit::testing::PrivateCupsd cups_;
  Printer printer_;
  std::optional<testing::TestServer> server_;
  boost::asio::io_context loop_io_;
  std::thread loop_thread_;
};

TEST_F(IppPrintClientTest, LpThroughCupsToOurEndpointIsStoredAndPrintedByTheJobLoop) {
  const std::string device = "ipp://127.0.0.1:" + std::to_string(server_->port()) + "/printers/Desk";
  ASSERT_TRUE(cups_.add_device_queue("ToZembrit", device));
  const auto pdf = dir_ / "letter.pdf";
  zembrit::testing::write_file(
      pdf, zembrit::testing::make_pdf({zembrit::testing::PdfPageSpec(
               612, 792, zembrit::testing::text_and_vector_content(612, 792, 3))}));
  const std::string command = "lp -d ToZembrit -t 'From lp' " + testing::shell_quote(pdf.string()) +
                              " >" + testing::shell_quote((dir_ / "lp.out").string()) + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << zembrit::testing::read_file(dir_ / "lp.out");

  // The capture queue gets the page the job loop printed.
  auto printed = cups_.wait_for_jobs(1, std::chrono::seconds(60));
  ASSERT_TRUE(printed) << printed.error().message << cups_.error_log();
  EXPECT_EQ(printed->front().queue, "Desk");
  EXPECT_FALSE(printed->front().data.empty());

  auto jobs = database::list_print_jobs(engine_.db, std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(jobs) << jobs.error().message;
  ASSERT_EQ(jobs->size(), 1u) << operations();
  const PrintJob& job = jobs->front();
  EXPECT_EQ(job.via, "ipp");
  EXPECT_TRUE(job.name.ends_with("From lp")) << job.name;  // CUPS puts its own job id in front
  EXPECT_EQ(job.printer_id, printer_.id);
  // The loop records the outcome right after printing.
  auto status = [&] {
    auto stored = database::get_print_job(engine_.db, job.id);
    return stored && *stored ? (*stored)->status : std::string("?");
  };
  zembrit::testing::eventually([&] { return status() == "completed"; });
  EXPECT_EQ(status(), "completed");
  EXPECT_EQ(zembrit::testing::read_file(engine_.folders.blobs_dir / job.document.path), zembrit::testing::read_file(pdf));
}

// A driverless queue (`lpadmin -m everywhere`) made against the shared printer: CUPS builds a
// driver from the printer's IPP Everywhere description (not a raw queue), and a PDF and a text
// file sent to it arrive as PDF documents whose text is the sender's, and print.
TEST_F(IppPrintClientTest, ADriverlessQueueOnTheSharedPrinterPrintsAPdfAndATextFile) {
  const std::string device = "ipp://127.0.0.1:" + std::to_string(server_->port()) + "/printers/Desk";
  auto made = cups_.add_driverless_queue("Everywhere", device);
  ASSERT_TRUE(made) << made.error().message << "\n" << operations();
  const std::string ppd = zembrit::testing::read_file(cups_.queue_ppd("Everywhere"));
  EXPECT_NE(ppd.find("*cupsFilter2: \"application/vnd.cups-pdf application/pdf"), std::string::npos) << ppd;
  EXPECT_NE(ppd.find("*DefaultPageSize: A4"), std::string::npos) << "the queue's default paper";
  EXPECT_NE(ppd.find("*Duplex"), std::string::npos) << "two-sided printing offered";

  const auto pdf = dir_ / "letter.pdf";
  zembrit::testing::write_file(pdf, zembrit::testing::make_pdf({zembrit::testing::PdfPageSpec(
                                        612, 792, "BT /F1 24 Tf 72 700 Td (Quarterly figures) Tj ET")}));
  const auto text = dir_ / "note.txt";
  zembrit::testing::write_file(text, "Remember the meeting at noon.\nSecond line.\n");
  for (const auto& [file, title] : {std::pair{pdf, std::string("From lp")}, std::pair{text, std::string("A note")}}) {
    const std::string command = "lp -d Everywhere -t " + testing::shell_quote(title) + " " +
                                testing::shell_quote(file.string()) + " >" +
                                testing::shell_quote((dir_ / "lp.out").string()) + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << zembrit::testing::read_file(dir_ / "lp.out");
  }

  auto printed = cups_.wait_for_jobs(2, std::chrono::seconds(90));
  ASSERT_TRUE(printed) << printed.error().message << cups_.error_log() << operations();
  for (const auto& job : *printed) {
    EXPECT_EQ(job.queue, "Desk");
    EXPECT_FALSE(job.data.empty());
  }
  std::vector<PrintJob> jobs;
  ASSERT_TRUE(zembrit::testing::eventually([&] {
    auto listed = database::list_print_jobs(engine_.db, std::nullopt, std::nullopt, std::nullopt, false);
    jobs = listed.value_or(std::vector<PrintJob>{});
    return jobs.size() == 2 && std::ranges::all_of(jobs, [](const PrintJob& j) { return j.status == "completed"; });
  })) << operations();
  // Each document as the scheduler sent it: a PDF of one page; the PDF's text is the one sent,
  // the text file's page carries its lines (texttopdf's font has no text mapping to compare).
  for (const PrintJob& job : jobs) {
    const auto blob = engine_.folders.blobs_dir / job.document.path;
    EXPECT_TRUE(zembrit::testing::read_file(blob).starts_with("%PDF-")) << job.name;
    const auto out = dir_ / "text.txt";
    const std::string command = "pdftotext " + testing::shell_quote(blob.string()) + " " +
                                testing::shell_quote(out.string());
    EXPECT_EQ(std::system(command.c_str()), 0) << job.name;
    const std::string text = zembrit::testing::read_file(out);
    if (job.name.ends_with("From lp")) {
      EXPECT_NE(text.find("Quarterly figures"), std::string::npos) << text;
    } else {
      EXPECT_EQ(std::ranges::count(text, '\n') >= 2 && text.size() >= 30, true) << text;
      const zembrit::testing::Picture page = zembrit::testing::mutool_draw(blob, 1, "-r 36");
      ASSERT_GT(page.pixels.size(), 0u) << job.name;
      EXPECT_TRUE(std::ranges::any_of(page.pixels, [](std::uint8_t v) { return v < 128; })) << "the lines are drawn";
    }
  }
}

}  // namespace
}  // namespace zembrit::webapp
