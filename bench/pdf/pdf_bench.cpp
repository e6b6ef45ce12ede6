// Milliseconds per page for a 10-page text and vector document, and for each PDF named on the
// command line: our binding (library load, document, one page image at a time) against
// `mutool draw` (whole process, rendering every page without writing it) on the same file.
// Goal: at most 0.9 times mutool's time on every document at both resolutions.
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
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pdf/render.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 7;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double cpu_ms(const rusage& usage) {
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double own_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_ms(usage);
}

// One run: wall-clock and processor time (user + system) in ms. On a busy machine the processor
// time is the steadier figure; both programs draw on one thread.
struct Run {
  double wall = -1;
  double cpu = -1;
};

struct Times {
  double best = -1;
  double median = -1;
  double best_cpu = -1;
};

Times summary(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.wall < b.wall; });
  const double best_cpu =
      std::min_element(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.cpu < b.cpu; })->cpu;
  return {runs.front().wall, runs[runs.size() / 2].wall, best_cpu};
}

// `mutool draw` with these arguments as a child process, its output and errors discarded.
Run run_mutool(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {ms_since(start), cpu_ms(usage)};
}

// Runs both kRuns times, alternating, and gives the best and median of each.
template <class A, class B>
std::pair<Times, Times> interleaved(A first, B second) {
  std::vector<Run> first_runs, second_runs;
  for (int i = 0; i < kRuns; ++i) {
    const Run a = first();
    if (a.wall < 0) return {};
    first_runs.push_back(a);
    const Run b = second();
    if (b.wall < 0) return {};
    second_runs.push_back(b);
  }
  return {summary(first_runs), summary(second_runs)};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zembrit;
  constexpr int kPages = 10;
  std::vector<testing::PdfPageSpec> pages;
  for (int i = 0; i < kPages; ++i) {
    pages.emplace_back(595.276, 841.89, testing::text_and_vector_content(595.276, 841.89, i + 1));
  }
  testing::TempDir dir("pdf-bench");
  std::vector<std::filesystem::path> files{dir / "letters.pdf"};
  testing::write_file(files[0], testing::make_pdf(pages));
  for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);

  bool goal_met = true;
  // ratio: best against best wall-clock time; median: median against median; cpu: best processor
  // time against best.
  fmt::print("{:>5} {:>5} {:>14} {:>14} {:>7} {:>7} {:>7}  {}\n", "dpi", "pages", "binding ms/pg",
             "mutool ms/pg", "ratio", "median", "cpu", "document");
  for (const auto& file : files) {
    const std::string pdf = testing::read_file(file);
    for (float dpi : {203.0f, 300.0f}) {
      const std::vector<std::string> command{"mutool", "draw", "-q", "-r", fmt::format("{}", dpi),
                                             file.string()};
      int count = 0;
      const auto [ours, theirs] = interleaved(
          [&]() -> Run {
            const auto start = Clock::now();
            const double cpu_start = own_cpu_ms();
            auto renderer = pdf::PageRenderer::open(pdf, dpi, 210.0f, 297.0f);
            if (!renderer) {
              fmt::print(stderr, "binding failed: {}\n", renderer.error().message);
              return {};
            }
            pdf::PageImage image;
            count = renderer->page_count();
            for (int i = 0; i < count; ++i) {
              if (!renderer->render_page_into(i, image)) return {};
            }
            return {ms_since(start), own_cpu_ms() - cpu_start};
          },
          [&] { return run_mutool(command); });
      if (ours.best < 0 || theirs.best < 0 || count < 1) {
        fmt::print(stderr, "{}: rendering failed\n", file.string());
        return 1;
      }
      const double ratio = ours.best / theirs.best;
      goal_met = goal_met && ratio <= 0.9;
      fmt::print("{:>5} {:>5} {:>14.2f} {:>14.2f} {:>7.3f} {:>7.3f} {:>7.3f}  {}\n", dpi, count,
                 ours.best / count, theirs.best / count, ratio, ours.median / theirs.median,
                 ours.best_cpu / theirs.best_cpu, file.filename().string());
    }
  }
  fmt::print("goal (binding at most 0.9x mutool draw on every document): {}\n", goal_met ? "met" : "missed");
  return 0;
}
