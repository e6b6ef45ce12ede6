// The usual print job through the whole program, as people print: one job at a time, a minute
// or more apart. The real `zembrit`, in a fresh home beside a private cupsd, takes a 10-page A4
// text and vector PDF at 300 dpi in colour by POST /api/print (a local path) and prints it to a
// capture queue; `lp` prints the same file to the same queue through CUPS' own filters, in the
// same run, on the same cores (run it pinned: run.sh does).
//
// First the anchor's answer and ours are checked: lp's job is captured with 10 pages, and so is
// ours, 10 A4 pages of PWG raster at 300 dpi, not blank. That first job of the program is also
// its first job's peak memory. Then, for each idle gap (ROUNDS@SECONDS), each round: the gap,
// our job after it, at once another of ours (warm), a short pause, lp's job. Per job: the wall
// time from the request to the job captured, and the processor time (user + system, from
// its processor clock; until the program is idle again) of the program and of its cupsd (with the
// filters and backend it ran), and for lp of lp and cupsd with the filters. Goals: the job after
// each gap within 1.25x a warm job's processor time (the program's); ours after the gap within
// 0.30x lp, wall and processor time. Last, how long after the last job the idle program is back
// within 16 MiB of its memory from before the first job (goal: 60 s).
//
//   program_jobs ZEMBRIT [ROUNDS@GAP-SECONDS ...]   default 3@60 1@600
// Uses the program's fixed ports: run it in a network namespace of its own (run.sh does).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/print/lp_anchor.h"
#include "bench/print/whole_program.h"
#include "tests/support/cupsd.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/process_status.h"
#include "tests/support/pwg_raster.h"
#include "tests/support/temp_dir.h"

using namespace zembrit;
using namespace zembrit::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kPages = 10;
constexpr long kPeakGoalKib = 50 * 1024;
constexpr double kIdleMemoryGoalSeconds = 60;

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double most(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Waits until the program spends less than 1% of a processor over 200 ms (its job's tail done;
// an idle program still wakes now and then).
void wait_program_idle(pid_t pid) {
  double last = testing::process_cpu_ms(pid);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(200ms);
    const double now = testing::process_cpu_ms(pid);
    if (now - last < 2.0) return;
    last = now;
  }
}

struct JobFigures {
  double wall_ms = 0;
  double cpu_ms = 0;        // the program's (or lp's)
  double cupsd_cpu_ms = 0;  // its cupsd's, with the filters and backend it ran
  long faults = 0;
  long peak_kib = 0;
};

// One job of ours until it is captured and the program is idle again; false on failure.
bool our_job(const bench::WholeProgram& program, const testing::PrivateCupsd& cups, const fs::path& body,
             JobFigures* figures) {
  const pid_t pid = program.pid();
  const size_t before = finished_jobs(cups);
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{testing::process_status_kib("VmRSS", pid)};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), testing::process_status_kib("VmRSS", pid));
      std::this_thread::sleep_for(2ms);
    }
  });
  const long hwm_before = testing::process_status_kib("VmHWM", pid);
  const double cpu_start = testing::process_cpu_ms(pid);
  const double cupsd_start = cupsd_cpu_ms(cups);
  const long faults_start = testing::process_stat(10, pid);
  const auto start = SteadyClock::now();
  const int posted = program.post(body);
  const bool captured = posted == 200 && wait_finished(cups, before + 1);
  figures->wall_ms = ms_since(start);
  wait_program_idle(pid);
  wait_cupsd_idle(cups);
  figures->cpu_ms = testing::process_cpu_ms(pid) - cpu_start;
  figures->cupsd_cpu_ms = cupsd_cpu_ms(cups) - cupsd_start;
  figures->faults = testing::process_stat(10, pid) - faults_start;
  sampling = false;
  sampler.join();
  // A peak above the high-water mark before the job shows in VmHWM even between two samples.
  const long hwm_after = testing::process_status_kib("VmHWM", pid);
  figures->peak_kib = std::max(peak.load(), hwm_after > hwm_before ? hwm_after : 0);
  if (!captured) std::fprintf(stderr, "our job failed (POST gave %d):\n%s\n", posted, cups.error_log().c_str());
  return captured;
}

// lp's job: its wall time, lp's own processor time and the scheduler's with the filters.
bool lp_job(const testing::PrivateCupsd& cups, const fs::path& pdf, JobFigures* figures) {
  const double cupsd_start = cupsd_cpu_ms(cups);
  figures->wall_ms = run_lp(cups, pdf, "iso_a4_210x297mm", 1, &figures->cpu_ms);
  wait_cupsd_idle(cups);
  figures->cupsd_cpu_ms = cupsd_cpu_ms(cups) - cupsd_start;
  if (figures->wall_ms < 0) std::fprintf(stderr, "lp failed:\n%s\n", cups.error_log().c_str());
  return figures->wall_ms >= 0;
}

// Sheets a captured raster job prints: each page as many times as its header's copy count says.
size_t printed_sheets(const std::string& data) {
  size_t sheets = 0;
  for (const auto& page : testing::read_raster(data)) sheets += std::max(1u, page.header.NumCopies);
  return sheets;
}

// Our job's output: 10 A4 pages at 300 dpi in colour, each with something drawn on it.
std::string check_ours(const std::string& data) {
  const auto pages = testing::read_raster(data);
  if (pages.size() != kPages) return "we printed " + std::to_string(pages.size()) + " pages";
  for (const auto& page : pages) {
    const auto& h = page.header;
    if (h.HWResolution[0] != 300 || h.cupsWidth < 2400 || h.cupsWidth > 2490 || h.cupsHeight < 3400 ||
        h.cupsHeight > 3510 || h.cupsNumColors != 3) {
      return "a page of ours is " + std::to_string(h.cupsWidth) + "x" + std::to_string(h.cupsHeight) + " at " +
             std::to_string(h.HWResolution[0]) + " dpi in " + std::to_string(h.cupsNumColors) + " colours";
    }
    bool drawn = false;
    for (unsigned y = 0; y < h.cupsHeight && !drawn; y += 7) {
      for (unsigned x = 0; x < h.cupsWidth && !drawn; x += 3) drawn = !page.white(x, y);
    }
    if (!drawn) return "a page of ours is blank";
  }
  return {};
}

struct Gap {
  int rounds;
  std::chrono::seconds idle;
};

// "ROUNDS@SECONDS"; nothing when malformed.
std::optional<Gap> parse_gap(const std::string& text) {
  const auto at = text.find('@');
  if (at == std::string::npos) return std::nullopt;
  const int rounds = std::atoi(text.substr(0, at).c_str()), seconds = std::atoi(text.substr(at + 1).c_str());
  if (rounds < 1 || seconds < 0) return std::nullopt;
  return Gap{rounds, std::chrono::seconds(seconds)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ZEMBRIT [ROUNDS@GAP-SECONDS ...]\n", argv[0]);
    return 2;
  }
  std::vector<Gap> gaps;
  for (int i = 2; i < argc; ++i) {
    auto gap = parse_gap(argv[i]);
    if (!gap) {
      std::fprintf(stderr, "not ROUNDS@GAP-SECONDS: %s\n", argv[i]);
      return 2;
    }
    gaps.push_back(*gap);
  }
  if (gaps.empty()) gaps = {{3, 60s}, {1, 600s}};
  // At the level a user's scheduler logs at: debug lines cost it (and the filters) CPU.
  testing::PrivateCupsd cups({.log_level = "warn"});
  if (!cups.ok() || !cups.add_ppd_queue("Office")) {
    std::fprintf(stderr, "cupsd: %s\n", cups.error().c_str());
    return 1;
  }
  bench::WholeProgram program(cups, argv[1], {});
  std::vector<testing::PdfPageSpec> specs;
  for (int i = 0; i < kPages; ++i) specs.push_back({595, 842, testing::text_and_vector_content(595, 842, i)});
  const fs::path pdf = program.home() / "ten-pages.pdf";
  std::ofstream(pdf, std::ios::binary) << testing::make_pdf(specs);
  const fs::path body = program.home() / "job.json";
  std::ofstream(body) << "{\"printer_name\":\"Office\",\"name\":\"bench\",\"document\":{\"url\":\"" << pdf.string()
                      << "\"},\"options\":{\"color\":true}}";
  if (auto ready = program.wait_ready("Office"); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().message.c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);  // start-up work settles
  const long idle = testing::process_status_kib("VmRSS", program.pid());

  // The anchor's answer and ours, checked before anything is timed.
  const double first_lp = run_lp(cups, pdf, "iso_a4_210x297mm", 1);
  JobFigures first;
  const bool first_ok = our_job(program, cups, body, &first);
  auto jobs = cups.wait_for_jobs(2, 120s);
  if (first_lp < 0 || !first_ok || !jobs || jobs->size() < 2) {
    std::fprintf(stderr, "the first jobs failed:\n%s\n%s\n", cups.error_log().c_str(), program.errors().c_str());
    return 1;
  }
  if (const size_t theirs = printed_sheets((*jobs)[0].data); theirs != kPages) {
    std::fprintf(stderr, "lp printed %zu pages\n", theirs);
    return 1;
  }
  if (const std::string wrong = check_ours((*jobs)[1].data); !wrong.empty()) {
    std::fprintf(stderr, "%s\n", wrong.c_str());
    return 1;
  }
  std::printf("whole program, %d A4 pages at 300 dpi in colour by POST /api/print to a CUPS queue, against lp of the "
              "same file; processor time from the processes' clocks, to the microsecond (the filters cupsd reaped: "
              "in clock ticks)\n",
              kPages);
  std::printf("  checked: lp's job and ours captured with %d pages each, ours 300 dpi A4 in colour, none blank\n", kPages);
  std::printf("  idle %.0f MiB; the program's first job: %.0f ms, %.0f ms CPU, peak %.0f MiB (+%.0f MiB over idle, "
              "goal <= +%.0f)\n",
              mib(idle), first.wall_ms, first.cpu_ms, mib(first.peak_kib), mib(first.peak_kib - idle),
              mib(kPeakGoalKib));

  auto last_job = SteadyClock::now();
  for (const Gap& gap : gaps) {
    std::vector<double> cold_wall, cold_cpu, warm_cpu, cpu_ratios, wall_ratios, job_cpu_ratios;
    for (int round = 1; round <= gap.rounds; ++round) {
      JobFigures cold, warm, lp;
      std::this_thread::sleep_for(gap.idle);
      if (!our_job(program, cups, body, &cold) || !our_job(program, cups, body, &warm)) return 1;
      last_job = SteadyClock::now();
      std::this_thread::sleep_for(2s);
      if (!lp_job(cups, pdf, &lp)) return 1;
      cold_wall.push_back(cold.wall_ms);
      cold_cpu.push_back(cold.cpu_ms);
      warm_cpu.push_back(warm.cpu_ms);
      cpu_ratios.push_back(cold.cpu_ms / std::max(warm.cpu_ms, 1.0));
      wall_ratios.push_back(cold.wall_ms / lp.wall_ms);
      // Processor time of the whole job on each side: ours and its cupsd's; lp's and its cupsd's
      // with CUPS' filters.
      job_cpu_ratios.push_back((cold.cpu_ms + cold.cupsd_cpu_ms) / std::max(lp.cpu_ms + lp.cupsd_cpu_ms, 1.0));
      std::printf("  %lld s idle, round %d: ours after the gap %.0f ms (%.0f ms CPU + cupsd %.0f, %ld page faults, "
                  "peak %.0f MiB); warm %.0f ms (%.0f ms CPU + cupsd %.0f, %ld page faults); lp %.0f ms (lp %.0f ms "
                  "CPU + cupsd and filters %.0f)\n",
                  static_cast<long long>(gap.idle.count()), round, cold.wall_ms, cold.cpu_ms, cold.cupsd_cpu_ms,
                  cold.faults, mib(cold.peak_kib), warm.wall_ms, warm.cpu_ms, warm.cupsd_cpu_ms, warm.faults,
                  lp.wall_ms, lp.cpu_ms, lp.cupsd_cpu_ms);
    }
    std::printf("  after %lld s idle: the program's CPU after the gap / warm median %.2f, most %.2f (goal <= 1.25); "
                "after the gap %.0f ms CPU median, warm %.0f\n",
                static_cast<long long>(gap.idle.count()), median(cpu_ratios), most(cpu_ratios), median(cold_cpu),
                median(warm_cpu));
    std::printf("  after %lld s idle: ours / lp median wall %.2f (least %.2f), CPU with cupsd %.2f (goal <= 0.30 "
                "both, on a quiet machine)\n",
                static_cast<long long>(gap.idle.count()), median(wall_ratios), least(wall_ratios),
                median(job_cpu_ratios));
  }

  // Idle memory: back to within 16 MiB of the memory before the first job. (The program keeps
  // what its first job loaded, the PDF library's code among it.)
  const long back_kib = idle + 16 * 1024;
  long rss = testing::process_status_kib("VmRSS", program.pid());
  double back_after = -1;
  while (ms_since(last_job) < 2 * kIdleMemoryGoalSeconds * 1000) {
    rss = testing::process_status_kib("VmRSS", program.pid());
    if (rss <= back_kib) {
      back_after = ms_since(last_job) / 1000;
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  if (back_after < 0) {
    std::printf("  idle memory not back within %.0f s of the last job: %.0f MiB (idle %.0f MiB)\n",
                2 * kIdleMemoryGoalSeconds, mib(rss), mib(idle));
  } else {
    std::printf("  idle memory back (%.0f MiB, within 16 MiB of idle) %.1f s after the last job (goal <= %.0f s)\n",
                mib(rss), back_after, kIdleMemoryGoalSeconds);
  }
  return 0;
}
