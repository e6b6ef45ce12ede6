// The memory of PDF jobs printed one after another through a private cupsd: what a job frees is
// kept for the next one, and handed back once no job has run for the grace period.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <string>

#include "base/allocator.h"
#include "base/job_memory.h"
#include "tests/support/cupsd.h"
#include "tests/support/eventually.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/process_status.h"
#include "winprint/print_job.h"
#include "winprint/print_test_util.h"

namespace zembrit::winprint {
namespace {

using ipp::Value;

ipp::Message pdf_job(const std::string& pdf) {
  ipp::Message m = ipp::Message::request(ipp::op::print_job, 1);
  auto& op = m.add_group(ipp::group_tag::operation);
  op.set("attributes-charset", Value::charset("utf-8"));
  op.set("attributes-natural-language", Value::natural_language("en"));
  op.set("printer-uri", Value::uri("ipp://localhost/printers/Office"));
  auto& job = m.add_group(ipp::group_tag::job);
  job.set("document-format", Value::mime_media_type("application/pdf"));
  job.set("media", Value::keyword("iso_a4_210x297mm"));
  m.data.assign(pdf.begin(), pdf.end());
  return m;
}

long page_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

long resident_kib() { return testing::process_status_kib("VmRSS"); }

class PrintJobMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    allocator::tune();  // as the program does
    test::use_built_pdfium();
    ASSERT_TRUE(cups_.ok()) << cups_.error();
    ASSERT_TRUE(cups_.add_ppd_queue("Office"));
  }

  // Prints two A4 pages in colour at 300 dpi (page images of 25 MiB); the page faults of the
  // process while the job ran.
  long print_pages() {
    return print(testing::make_pdf({{595, 842, testing::text_and_vector_content(595, 842, 0)},
                                    {595, 842, testing::text_and_vector_content(595, 842, 1)}}));
  }
  // Two A4 pages of text, as a text filter sets them.
  long print_text_pages() {
    std::vector<testing::PdfPageSpec> pages;
    for (int page = 0; page < 2; ++page) {
      std::string text = "BT /F1 11 Tf 13 TL 40 800 Td\n";
      for (int line = 0; line < 58; ++line) {
        text += "(Page " + std::to_string(page) + ", line " + std::to_string(line) + " of text as a filter sets it) '\n";
      }
      pages.push_back({595, 842, text + "ET\n"});
    }
    return print(testing::make_pdf(pages));
  }
  long print(const std::string& pdf) {
    const size_t before = cups_.captured().size();
    const long faults = page_faults();
    auto response = print_job(pdf_job(pdf));
    const long touched = page_faults() - faults;
    EXPECT_TRUE(response && response->code == ipp::status::successful_ok);
    EXPECT_TRUE(cups_.wait_for_jobs(before + 1)) << cups_.error_log();
    return touched;
  }

  testing::PrivateCupsd cups_;
};

TEST_F(PrintJobMemory, ASecondJobReusesTheMemoryTheFirstTouched) {
  job_memory::set_grace(std::chrono::minutes(10));  // no hand-back between the two jobs
  const long first = print_pages();
  const long second = print_pages();
  // The first job faults in its page images, its drawing's blocks and its compressed pages;
  // the second finds them in place.
  EXPECT_GT(first, 0);
  EXPECT_LT(second * 3, first) << "first job " << first << " page faults, second " << second;
}

TEST_F(PrintJobMemory, KeptMemoryGoesBackOnceNoJobHasRunForTheGrace) {
  job_memory::set_grace(std::chrono::milliseconds(200));
  const long idle = resident_kib();
  const std::uint64_t released = job_memory::releases();
  print_pages();
  ASSERT_TRUE(testing::eventually([&] { return job_memory::releases() > released; }));
  // Only the blocks the last bands were drawn in stay, no more than a few MiB of them touched.
  EXPECT_LE(job_memory::blocks().kept_resident_bytes(), job_memory::kIdleResidentBytes);
  // Two page images of 25 MiB were kept until then.
  EXPECT_LT(resident_kib(), idle + 20 * 1024) << "idle " << idle << " KiB";
}

TEST_F(PrintJobMemory, AfterTheHandBackTheNextJobDrawsItsPagesInMemoryThatStayed) {
  // Pages are drawn band by band into a few blocks of a few MiB: those stay, whole and touched,
  // when the kept memory goes back, and the next job draws in them without taking new memory.
  job_memory::set_grace(std::chrono::milliseconds(200));
  std::uint64_t released = job_memory::releases();
  // Twice, so that what jobs before this test kept is gone.
  for (int job = 0; job < 2; ++job) {
    print_text_pages();
    ASSERT_TRUE(testing::eventually([&] { return job_memory::releases() > released; }));
    released = job_memory::releases();
  }
  const std::size_t kept = job_memory::blocks().kept_bytes();
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, job_memory::kIdleResidentBytes);  // blocks kept whole, all touched
  const std::size_t mapped = job_memory::blocks().mappings_made();
  released = job_memory::releases();
  print_text_pages();
  EXPECT_EQ(job_memory::blocks().mappings_made(), mapped) << "the job took new blocks for its pages";
  ASSERT_TRUE(testing::eventually([&] { return job_memory::releases() > released; }));
  EXPECT_EQ(job_memory::blocks().kept_bytes(), kept);
}

}  // namespace
}  // namespace zembrit::winprint
