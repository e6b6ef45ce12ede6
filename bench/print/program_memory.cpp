// Memory of the whole program over two print jobs: the real `zembrit` process, started in a
// fresh home with a private cupsd, prints a 10-page A4 text and vector PDF at 300 dpi twice
// (submitted through POST /api/print as a local path). Its resident memory is read from /proc
// every few milliseconds: idle before the first job, the peak during each job, and a second
// after each.
//
//   program_memory ZEMBRIT PDFIUM [EXAMPLE]
//     PDFIUM   the PDF library to use (ZEMBRIT_PDFIUM_PATH), or "embedded": the program's own,
//              which the first job of a fresh home writes out to its library folder
//     EXAMPLE  the example hook script, installed as the user's index.ts, so that every hook
//              runs (and receives the job's document)
// The job is in colour (one 300 dpi page in colour is 25 MiB, a grey one 8 MiB).
// Uses the program's fixed ports: run it in a network namespace of its own (run.sh does).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/job_memory.h"
#include "bench/print/whole_program.h"
#include "tests/support/cupsd.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/process_status.h"

using namespace zembrit;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s ZEMBRIT PDFIUM [EXAMPLE]\n", argv[0]);
    return 2;
  }
  const bool embedded = std::string_view(argv[2]) == "embedded";
  // At the level a user's scheduler logs at: debug lines cost it (and the filters) CPU.
  testing::PrivateCupsd cups({.log_level = "warn"});
  if (!cups.ok() || !cups.add_ppd_queue("Office")) {
    std::fprintf(stderr, "cupsd: %s\n", cups.error().c_str());
    return 1;
  }
  bench::WholeProgram program(cups, argv[1], embedded ? std::string() : std::string(argv[2]),
                              argc == 4 ? fs::path(argv[3]) : fs::path());
  const pid_t pid = program.pid();
  std::vector<testing::PdfPageSpec> pages;
  for (int i = 0; i < 10; ++i) pages.push_back({595, 842, testing::text_and_vector_content(595, 842, i)});
  const fs::path pdf = program.home() / "ten-pages.pdf";
  std::ofstream(pdf, std::ios::binary) << testing::make_pdf(pages);
  const fs::path body = program.home() / "job.json";
  std::ofstream(body) << "{\"printer_name\":\"Office\",\"name\":\"memory\",\"document\":{\"url\":\"" << pdf.string()
                      << "\"},\"options\":{\"color\":true}}";
  auto stop = [&](int code) {
    if (code != 0) std::fprintf(stderr, "%s", program.errors().c_str());
    program.stop();
    return code;
  };
  if (auto ready = program.wait_ready("Office"); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().message.c_str());
    return stop(1);
  }
  std::this_thread::sleep_for(2s);  // start-up work settles
  const long idle = testing::process_status_kib("VmRSS", pid);

  std::printf("program memory, 10 A4 pages at 300 dpi in colour to a CUPS queue, %s, %s library\n",
              argc == 4 ? "example hooks" : "no hook script", embedded ? "embedded" : "given");
  std::printf("  idle %.0f MiB\n", mib(idle));
  for (int job = 1; job <= 2; ++job) {
    const long hwm_before = testing::process_status_kib("VmHWM", pid);
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{testing::process_status_kib("VmRSS", pid)};
    std::thread sampler([&] {
      while (sampling) {
        const long now = testing::process_status_kib("VmRSS", pid);
        if (now > peak) peak = now;
        std::this_thread::sleep_for(2ms);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const int posted = program.post(body);
    auto captured = posted == 200 ? cups.wait_for_jobs(static_cast<size_t>(job), 120s)
                                  : Result<std::vector<testing::CapturedJob>>(fail("not posted"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(1s);
    sampling = false;
    sampler.join();
    const long after = testing::process_status_kib("VmRSS", pid);
    const long hwm_after = testing::process_status_kib("VmHWM", pid);
    if (!captured) {
      std::fprintf(stderr, "no job %d (POST gave %d): %s\n", job, posted, captured.error().message.c_str());
      return stop(1);
    }
    // A peak above the high-water mark before the job shows in VmHWM even between two samples.
    const long job_peak = std::max(peak.load(), hwm_after > hwm_before ? hwm_after : 0);
    std::printf("  %s job: peak %.0f MiB (+%.0f MiB over idle, goal <= +50), a second after it %.0f MiB (%.1f s to the "
                "captured job)\n",
                job == 1 ? "first" : "second", mib(job_peak), mib(job_peak - idle), mib(after), seconds);
  }
  // What the jobs left for a next job goes back once none has run for a while.
  std::this_thread::sleep_for(job_memory::kGrace + 2s);
  std::printf("  %.0f s after the last job: %.0f MiB\n",
              std::chrono::duration<double>(job_memory::kGrace + 3s).count(), mib(testing::process_status_kib("VmRSS", pid)));
  return stop(0);
}
