// Wall time and peak memory of whole print jobs:
//   pdf-to-cups [N] a 10-page (or N-page) A4 text and vector PDF at 300 dpi to a CUPS queue (raster pages)
//   label-to-zpl  a 4x6 in label PDF converted to ZPL, and the whole job to a CUPS queue

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ipp/message.h"
#include "tests/support/cupsd.h"
#include "tests/support/pdf_maker.h"
#include "winprint/print_job.h"
#include "winprint/zpl.h"

using namespace zembrit;
using Clock = std::chrono::steady_clock;

namespace {

long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

ipp::Message request(const std::string& printer, const std::string& pdf, const char* media, const char* format) {
  ipp::Message m = ipp::Message::request(ipp::op::print_job, 1);
  auto& op = m.add_group(ipp::group_tag::operation);
  op.set("attributes-charset", ipp::Value::charset("utf-8"));
  op.set("attributes-natural-language", ipp::Value::natural_language("en"));
  op.set("printer-uri", ipp::Value::uri("ipp://localhost/printers/" + printer));
  op.set("job-name", ipp::Value::name("bench"));
  auto& job = m.add_group(ipp::group_tag::job);
  job.set("document-format", ipp::Value::mime_media_type(format));
  job.set("media", ipp::Value::keyword(media));
  m.data.assign(pdf.begin(), pdf.end());
  return m;
}

// Prints and waits until the capture backend has the job; false on failure. `peak_kib` is the
// process's peak memory when the spooler has accepted the job (before the test fixture reads
// the captured output back).
bool print_and_wait(testing::PrivateCupsd& cups, ipp::Message m, size_t jobs_before, size_t* bytes,
                    long* peak_kib) {
  auto response = winprint::print_job(std::move(m));
  *peak_kib = status_kib("VmHWM");
  if (!response || response->code != ipp::status::successful_ok) {
    std::fprintf(stderr, "print failed: %s\n", response ? "error status" : response.error().message.c_str());
    return false;
  }
  auto captured = cups.wait_for_jobs(jobs_before + 1, std::chrono::seconds(120));
  if (!captured) {
    std::fprintf(stderr, "no job: %s\n", captured.error().message.c_str());
    return false;
  }
  *bytes = captured->back().data.size();
  return true;
}

int pdf_to_cups(int page_count) {
  testing::PrivateCupsd cups;
  if (!cups.ok() || !cups.add_ppd_queue("Office")) {
    std::fprintf(stderr, "cupsd: %s\n", cups.error().c_str());
    return 1;
  }
  std::vector<testing::PdfPageSpec> pages;
  for (int i = 0; i < page_count; ++i) pages.push_back({595, 842, testing::text_and_vector_content(595, 842, i)});
  const std::string pdf = testing::make_pdf(pages);
  const long rss_before = status_kib("VmRSS");
  const auto start = Clock::now();
  size_t bytes = 0;
  long peak = 0;
  if (!print_and_wait(cups, request("Office", pdf, "iso_a4_210x297mm", "application/pdf"), 0, &bytes, &peak)) {
    return 1;
  }
  const double ms = ms_since(start);
  std::printf("pdf-to-cups: %d A4 pages at 300 dpi, %zu bytes of PDF -> %zu bytes of PWG raster\n", page_count,
              pdf.size(), bytes);
  std::printf("  whole job %.0f ms (%.0f ms per page), peak RSS %ld MiB (%ld MiB before printing; one A4 page "
              "image at 300 dpi is %.1f MiB)\n",
              ms, ms / page_count, peak / 1024, rss_before / 1024, 2480.0 * 3508 * 4 / (1 << 20));
  return 0;
}

int label_to_zpl() {
  const std::string pdf = testing::make_pdf(
      {{288, 432,
        "0 0 0 rg 20 330 248 80 re f BT /F1 24 Tf 30 290 Td (SHIP TO: ZEMBRIT) Tj ET "
        "BT /F1 12 Tf 30 260 Td (1 Example Road, Springfield) Tj ET "
        "0 0 0 rg 30 40 4 150 re f 40 40 2 150 re f 46 40 6 150 re f 58 40 2 150 re f 64 40 4 150 re f"}});
  PrintOptions options;
  options.media_size = "Custom.4x6in";
  constexpr int kRuns = 20;
  const auto start = Clock::now();
  size_t zpl_bytes = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto zpl = winprint::convert_pdf_to_zpl("bench", {reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size()},
                                            options);
    if (!zpl) {
      std::fprintf(stderr, "conversion failed: %s\n", zpl.error().message.c_str());
      return 1;
    }
    zpl_bytes = zpl->size();
  }
  const double convert_ms = ms_since(start) / kRuns;

  testing::PrivateCupsd cups;
  if (!cups.ok() || !cups.add_ppd_queue("Zebra_ZD420")) {
    std::fprintf(stderr, "cupsd: %s\n", cups.error().c_str());
    return 1;
  }
  const auto job_start = Clock::now();
  size_t bytes = 0;
  long peak = 0;
  if (!print_and_wait(cups, request("Zebra_ZD420", pdf, "Custom.4x6in", "application/vnd.cups-raw"), 0, &bytes,
                      &peak)) {
    return 1;
  }
  const double job_ms = ms_since(job_start);
  std::printf("label-to-zpl: 4x6 in label PDF -> %zu bytes of ZPL\n", zpl_bytes);
  std::printf("  conversion %.1f ms (mean of %d), whole job to CUPS %.0f ms, peak RSS %ld MiB\n", convert_ms, kRuns,
              job_ms, peak / 1024);
  return bytes == zpl_bytes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  if (which == "pdf-to-cups") return pdf_to_cups(argc > 2 ? std::max(1, std::atoi(argv[2])) : 10);
  if (which == "label-to-zpl") return label_to_zpl();
  std::fprintf(stderr, "usage: print_bench pdf-to-cups|label-to-zpl\n");
  return 2;
}
