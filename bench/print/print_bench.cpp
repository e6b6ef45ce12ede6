// Wall time and peak memory of whole print jobs:
//   pdf-to-cups [N] a 10-page (or N-page) A4 text and vector PDF at 300 dpi to a CUPS queue (raster pages),
//                 in rounds interleaved with `lp` of the same PDF to the same queue through CUPS' own
//                 filters; the ratio of the medians is the figure. Before timing, both jobs' raster
//                 is checked to hold the same pages (count, copies, paper, resolution, colours,
//                 none blank), and the bytes each sends are compared (goal: ours <= 1.1x theirs)
//   pdf-file-to-cups FILE [COPIES [ROUNDS]]
//                 the same for a PDF file (CUPS' test page, a text file through cupsfilter), COPIES
//                 copies on both sides
//   label-to-zpl  a 4x6 in label PDF converted to ZPL, and the whole job to a CUPS queue

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/print/lp_anchor.h"
#include "ipp/message.h"
#include "tests/support/cupsd.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/process_status.h"
#include "tests/support/pwg_raster.h"
#include "tests/support/temp_dir.h"
#include "winprint/print_job.h"
#include "winprint/zpl.h"

using namespace zembrit;
using namespace zembrit::bench;
using SteadyClock = std::chrono::steady_clock;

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

// Processor time (user + system) of this process's threads so far, in ms.
double own_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Processor time of this process's threads in the kernel so far (clearing fresh memory among it), in ms.
double own_kernel_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3;
}

// Page faults of this process so far: each one a page of memory touched for the first time (or
// again after it was given back).
long own_page_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// Starts the peak memory figure afresh from the current resident memory.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

ipp::Message request(const std::string& printer, const std::string& pdf, const char* media, const char* format,
                     int copies = 1) {
  ipp::Message m = ipp::Message::request(ipp::op::print_job, 1);
  auto& op = m.add_group(ipp::group_tag::operation);
  op.set("attributes-charset", ipp::Value::charset("utf-8"));
  op.set("attributes-natural-language", ipp::Value::natural_language("en"));
  op.set("printer-uri", ipp::Value::uri("ipp://localhost/printers/" + printer));
  op.set("job-name", ipp::Value::name("bench"));
  auto& job = m.add_group(ipp::group_tag::job);
  job.set("document-format", ipp::Value::mime_media_type(format));
  job.set("media", ipp::Value::keyword(media));
  if (copies != 1) job.set("copies", ipp::Value::integer(copies));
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Pages of PWG raster in a captured job.
size_t raster_pages(const std::string& data) {
  size_t pages = 0;
  for (size_t at = data.find("PwgRaster"); at != std::string::npos; at = data.find("PwgRaster", at + 1)) ++pages;
  return pages;
}

// Sheets a captured raster job prints: each page as many times as its header's copy count says
// (CUPS' filters may send a page once for all copies).
size_t printed_sheets(const std::string& data) {
  size_t sheets = 0;
  for (const auto& page : testing::read_raster(data)) sheets += std::max(1u, page.header.NumCopies);
  return sheets;
}

// Why two captured raster jobs are not the same pages, or nothing: they must hold as many raster
// pages, each as many times (the copy count), of the same paper within a point, at the same
// resolution in the same colours, and with something drawn on each.
std::string unlike_pages(const std::string& theirs, const std::string& ours) {
  const auto a = testing::read_raster(theirs), b = testing::read_raster(ours);
  if (a.size() != b.size() || a.empty()) {
    return std::to_string(a.size()) + " raster pages against " + std::to_string(b.size());
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i].header, &y = b[i].header;
    const auto near = [](unsigned p, unsigned q) { return p + 1 >= q && q + 1 >= p; };
    if (!near(x.PageSize[0], y.PageSize[0]) || !near(x.PageSize[1], y.PageSize[1]) ||
        x.HWResolution[0] != y.HWResolution[0] || x.HWResolution[1] != y.HWResolution[1] ||
        x.cupsNumColors != y.cupsNumColors || x.cupsBitsPerColor != y.cupsBitsPerColor ||
        std::max(1u, x.NumCopies) != std::max(1u, y.NumCopies)) {
      return "page " + std::to_string(i + 1) + ": " + std::to_string(x.PageSize[0]) + "x" +
             std::to_string(x.PageSize[1]) + " pt at " + std::to_string(x.HWResolution[0]) + " dpi, " +
             std::to_string(x.cupsNumColors) + " colours, " + std::to_string(x.NumCopies) + " copies against " +
             std::to_string(y.PageSize[0]) + "x" + std::to_string(y.PageSize[1]) + " pt at " +
             std::to_string(y.HWResolution[0]) + " dpi, " + std::to_string(y.cupsNumColors) + " colours, " +
             std::to_string(y.NumCopies) + " copies";
    }
    for (const auto* page : {&a[i], &b[i]}) {
      if (std::all_of(page->pixels.begin(), page->pixels.end(), [](std::uint8_t v) { return v == 0xFF; })) {
        return "page " + std::to_string(i + 1) + " is blank in " + (page == &a[i] ? "theirs" : "ours");
      }
    }
  }
  return {};
}

// `mutool draw -r 300 -c rgb` of `file`'s pages (to /dev/null): its processor time in ms, or a
// negative number when it fails.
double mutool_render_cpu_ms(const std::filesystem::path& file, const std::string& out = "/dev/null",
                            const std::string& pages = "") {
  std::vector<std::string> args = {"mutool", "draw", "-q", "-r", "300", "-c", "rgb", "-F", "pam", "-o", out,
                                   file.string()};
  if (!pages.empty()) args.push_back(pages);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "mutool", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// `pdf` (also in `file`) printed `copies` times by us and by `lp`, interleaved, `rounds` times.
int pdf_to_cups(const std::string& what, const std::string& pdf, const std::filesystem::path& file, int copies,
                int rounds) {
  // At the level a user's scheduler logs at: debug lines cost it (and the filters) CPU.
  testing::PrivateCupsd cups({.log_level = "warn"});
  if (!cups.ok() || !cups.add_ppd_queue("Office")) {
    std::fprintf(stderr, "cupsd: %s\n", cups.error().c_str());
    return 1;
  }
  // The anchor's answer is checked before it is timed: its job prints as many pages as ours.
  double first_faults = 0;
  {
    const double anchor = run_lp(cups, file, "iso_a4_210x297mm", copies);
    const long faults_start = own_page_faults();
    auto response = winprint::print_job(request("Office", pdf, "iso_a4_210x297mm", "application/pdf", copies));
    first_faults = static_cast<double>(own_page_faults() - faults_start);
    auto jobs = cups.wait_for_jobs(2, std::chrono::seconds(120));
    if (anchor < 0 || !response || response->code != ipp::status::successful_ok || !jobs || jobs->size() < 2) {
      std::fprintf(stderr, "first jobs failed:\n%s\n", cups.error_log().c_str());
      return 1;
    }
    const size_t theirs = printed_sheets((*jobs)[0].data), ours = printed_sheets((*jobs)[1].data);
    if (theirs == 0 || theirs != ours) {
      std::fprintf(stderr, "lp printed %zu pages, we printed %zu\n", theirs, ours);
      return 1;
    }
    std::printf("lp's job: %zu raster pages for %zu printed pages\n", raster_pages((*jobs)[0].data), theirs);
    if (const std::string unlike = unlike_pages((*jobs)[0].data, (*jobs)[1].data); !unlike.empty()) {
      std::fprintf(stderr, "lp's raster and ours are not of the same pages: %s\n", unlike.c_str());
      return 1;
    }
    const double ratio = static_cast<double>((*jobs)[1].data.size()) / static_cast<double>((*jobs)[0].data.size());
    // mutool's answer: its first page is an A4 or Letter page at 300 dpi (2480x3508 or 2550x3300).
    testing::TempDir drawn("zembrit-bench-mutool");
    const auto first_page = drawn / "page.pam";
    const testing::Picture picture = mutool_render_cpu_ms(file, first_page.string(), "1") < 0
                                         ? testing::Picture{}
                                         : testing::read_pnm(first_page);
    if (picture.width < 2400 || picture.height < 3200) {
      std::fprintf(stderr, "mutool did not draw the first page at 300 dpi (%dx%d)\n", picture.width, picture.height);
      return 1;
    }
    std::printf("  raster sent for the same pages (count, size, resolution, colours checked): ours %zu bytes, "
                "CUPS' filters (Ghostscript) %zu; ours / theirs %.2f (goal <= 1.10)\n",
                (*jobs)[1].data.size(), (*jobs)[0].data.size(), ratio);
  }
  reset_peak();
  const long rss_before = status_kib("VmRSS");
  std::vector<double> ours, lp, cpu, kernel, faults, whole_cpu, mutool_cpu, lp_cpu;
  long peak = 0;
  for (int round = 0; round < rounds; ++round) {
    const size_t before = finished_jobs(cups);
    const auto start = SteadyClock::now();
    const double cpu_start = own_cpu_ms();
    const double cupsd_start = cupsd_cpu_ms(cups);
    const double kernel_start = own_kernel_ms();
    const long faults_start = own_page_faults();
    auto response = winprint::print_job(request("Office", pdf, "iso_a4_210x297mm", "application/pdf", copies));
    kernel.push_back(own_kernel_ms() - kernel_start);
    faults.push_back(static_cast<double>(own_page_faults() - faults_start));
    peak = std::max(peak, status_kib("VmHWM"));
    if (!response || response->code != ipp::status::successful_ok || !wait_finished(cups, before + 1)) {
      std::fprintf(stderr, "print failed: %s\n%s\n", response ? "no job" : response.error().message.c_str(),
                   cups.error_log().c_str());
      return 1;
    }
    ours.push_back(ms_since(start));
    cpu.push_back(own_cpu_ms() - cpu_start);
    wait_cupsd_idle(cups);
    whole_cpu.push_back(cpu.back() + cupsd_cpu_ms(cups) - cupsd_start);
    const double mutool = mutool_render_cpu_ms(file);
    if (mutool < 0) {
      std::fprintf(stderr, "mutool draw failed\n");
      return 1;
    }
    mutool_cpu.push_back(mutool);
    const double lp_cupsd_start = cupsd_cpu_ms(cups);
    double lp_own_cpu = 0;
    const double anchor = run_lp(cups, file, "iso_a4_210x297mm", copies, &lp_own_cpu);
    if (anchor < 0) {
      std::fprintf(stderr, "lp failed:\n%s\n", cups.error_log().c_str());
      return 1;
    }
    lp.push_back(anchor);
    wait_cupsd_idle(cups);
    lp_cpu.push_back(lp_own_cpu + cupsd_cpu_ms(cups) - lp_cupsd_start);
  }
  auto jobs = cups.captured();
  const size_t bytes = jobs.size() < 2 ? 0 : jobs[1].data.size();
  const size_t page_count = jobs.size() < 2 ? 0 : raster_pages(jobs[1].data);
  const double ms = median(ours), lp_ms = median(lp);
  const double min_ours = *std::min_element(ours.begin(), ours.end()), min_lp = *std::min_element(lp.begin(), lp.end());
  std::printf("%s: %zu raster pages at 300 dpi (%d %s), %zu bytes of PDF -> %zu bytes of PWG raster\n", what.c_str(),
              page_count, copies, copies == 1 ? "copy" : "copies", pdf.size(), bytes);
  std::printf("  whole job %.0f ms median of %d (min %.0f, %.0f ms per page), peak RSS %ld MiB (%ld MiB before "
              "printing; one A4 page image at 300 dpi is %.1f MiB)\n",
              ms, rounds, min_ours, ms / static_cast<double>(std::max<size_t>(page_count, 1)), peak / 1024,
              rss_before / 1024, 2480.0 * 3508 * 3 / (1 << 20));
  std::printf("  processor time of the printing process %.0f ms median (min %.0f)\n", median(cpu),
              *std::min_element(cpu.begin(), cpu.end()));
  std::printf("  page faults of the printing process %.0f per job median (the first job %.0f), %.0f ms in the kernel "
              "median\n",
              median(faults), first_faults, median(kernel));
  const double pages_printed = static_cast<double>(std::max<size_t>(page_count, 1));
  std::printf("  the whole job's processor time (ours and cupsd's) %.1f ms per page median, `mutool draw -r 300 -c rgb` "
              "rendering alone %.1f; ours / mutool %.2f (goal <= 1.0; CPU time, the machine is shared)\n",
              median(whole_cpu) / pages_printed, median(mutool_cpu) / pages_printed,
              median(whole_cpu) / std::max(median(mutool_cpu), 1.0));
  std::printf("  lp through CUPS' filters %.0f ms median (min %.0f); ours / lp %.2f median, %.2f min\n", lp_ms,
              min_lp, ms / lp_ms, min_ours / min_lp);
  std::printf("  processor time with the scheduler's: ours %.0f ms median, lp with CUPS' filters %.0f; ours / lp %.2f "
              "(goal <= 0.30)\n",
              median(whole_cpu), median(lp_cpu), median(whole_cpu) / std::max(median(lp_cpu), 1.0));
  return 0;
}

int generated_to_cups(int page_count, int rounds) {
  std::vector<testing::PdfPageSpec> pages;
  for (int i = 0; i < page_count; ++i) pages.push_back({595, 842, testing::text_and_vector_content(595, 842, i)});
  const std::string pdf = testing::make_pdf(pages);
  testing::TempDir files("zembrit-bench-print");
  const std::filesystem::path file = files / "pages.pdf";
  std::ofstream(file, std::ios::binary) << pdf;
  return pdf_to_cups("pdf-to-cups", pdf, file, 1, rounds);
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
  const auto start = SteadyClock::now();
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

  // At the level a user's scheduler logs at: debug lines cost it (and the filters) CPU.
  testing::PrivateCupsd cups({.log_level = "warn"});
  if (!cups.ok() || !cups.add_ppd_queue("Zebra_ZD420")) {
    std::fprintf(stderr, "cupsd: %s\n", cups.error().c_str());
    return 1;
  }
  const auto job_start = SteadyClock::now();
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
  if (which == "pdf-to-cups") {
    return generated_to_cups(argc > 2 ? std::max(1, std::atoi(argv[2])) : 10,
                             argc > 3 ? std::max(1, std::atoi(argv[3])) : 5);
  }
  if (which == "pdf-file-to-cups" && argc > 2) {
    const std::filesystem::path file = std::filesystem::absolute(argv[2]);
    const std::string pdf = testing::read_file(file);
    if (pdf.empty()) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 1;
    }
    return pdf_to_cups("pdf-file-to-cups " + file.filename().string(), pdf, file,
                       argc > 3 ? std::max(1, std::atoi(argv[3])) : 1, argc > 4 ? std::max(1, std::atoi(argv[4])) : 5);
  }
  if (which == "label-to-zpl") return label_to_zpl();
  std::fprintf(stderr,
               "usage: print_bench pdf-to-cups [PAGES [ROUNDS]]|pdf-file-to-cups FILE [COPIES [ROUNDS]]|label-to-zpl\n");
  return 2;
}
