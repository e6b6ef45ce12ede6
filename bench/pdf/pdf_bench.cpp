// Milliseconds per page for a 10-page text and vector document, and for each PDF named on the
// command line, read two ways:
//   fresh process  like for like: our binding in a process of its own started for the document
//                  (read the file, load the library, open it, draw every page, exit) against
//                  `mutool draw` started the same way on the same file, rendering every page
//                  without writing it;
//   in process     the binding drawing the document again and again inside this process, the
//                  library already loaded and its memory warm (what a program printing job after
//                  job sees), against the same mutool runs.
// Pages are drawn as the printing path draws them: opaque, R, G, B, as mutool draws them too.
// Goal, on the fresh-process reading: at most 0.8 times mutool's time on every document at both
// resolutions.
//
//   pdf_bench [PDF...]                   the table
//   pdf_bench --render-once DPI PDF      one fresh-process run of the binding (used by the table)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pdf/render.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/temp_dir.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kRuns = 7;

double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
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

// A program with these arguments as a child process, its output and errors discarded.
Run run_child(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = SteadyClock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {ms_since(start), cpu_ms(usage)};
}

// Runs each of `sides` kRuns times, the order turning round from run to run so that none always
// follows the same one, and gives the best and median of each; empty when a run failed.
std::vector<Times> interleaved(const std::vector<std::function<Run()>>& sides) {
  std::vector<std::vector<Run>> runs(sides.size());
  for (int i = 0; i < kRuns; ++i) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t side = (k + i) % sides.size();
      const Run r = sides[side]();
      if (r.wall < 0) return {};
      runs[side].push_back(r);
    }
  }
  std::vector<Times> out;
  for (auto& r : runs) out.push_back(summary(r));
  return out;
}

// One document drawn whole by the binding, as a fresh process does: 0 when every page was drawn.
int render_once(float dpi, const char* file) {
  using namespace zembrit;
  const std::string pdf = testing::read_file(file);
  auto renderer = pdf::PageRenderer::open(pdf, dpi, 210.0f, 297.0f, pdf::PixelLayout::rgb);
  if (!renderer) {
    fmt::print(stderr, "binding failed: {}\n", renderer.error().message);
    return 1;
  }
  pdf::PageImage image;
  for (int i = 0; i < renderer->page_count(); ++i) {
    if (!renderer->render_page_into(i, image)) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zembrit;
  if (argc == 4 && std::string_view(argv[1]) == "--render-once") return render_once(std::strtof(argv[2], nullptr), argv[3]);
  constexpr int kPages = 10;
  std::vector<testing::PdfPageSpec> pages;
  for (int i = 0; i < kPages; ++i) {
    pages.emplace_back(595.276, 841.89, testing::text_and_vector_content(595.276, 841.89, i + 1));
  }
  testing::TempDir dir("pdf-bench");
  std::vector<std::filesystem::path> files{dir / "letters.pdf"};
  testing::write_file(files[0], testing::make_pdf(pages));
  for (int i = 1; i < argc; ++i) files.emplace_back(argv[i]);
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    fmt::print(stderr, "no path to this program: {}\n", ec.message());
    return 1;
  }

  bool goal_met = true;
  // ratio: best against best wall-clock time; median: median against median; cpu: best processor
  // time against best. The goal is read on the fresh-process ratio.
  fmt::print("{:>5} {:>5} | {:>32} {:>7} {:>7} {:>7} | {:>24} {:>7} |  {}\n", "", "",
             "fresh process each (like for like)", "", "", "", "binding in process", "", "");
  fmt::print("{:>5} {:>5} | {:>14} {:>17} {:>7} {:>7} {:>7} | {:>24} {:>7} |  {}\n", "dpi", "pages",
             "binding ms/pg", "mutool ms/pg", "ratio", "median", "cpu", "binding ms/pg", "ratio", "document");
  for (const auto& file : files) {
    const std::string pdf = testing::read_file(file);
    for (float dpi : {203.0f, 300.0f}) {
      const std::string resolution = fmt::format("{}", dpi);
      const std::vector<std::string> mutool{"mutool", "draw", "-q", "-r", resolution, file.string()};
      const std::vector<std::string> fresh{self, "--render-once", resolution, file.string()};
      int count = 0;
      const auto times = interleaved({
          [&] { return run_child(fresh); },
          [&] { return run_child(mutool); },
          [&]() -> Run {
            const auto start = SteadyClock::now();
            const double cpu_start = own_cpu_ms();
            auto renderer = pdf::PageRenderer::open(pdf, dpi, 210.0f, 297.0f, pdf::PixelLayout::rgb);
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
      });
      if (times.size() != 3 || count < 1) {
        fmt::print(stderr, "{}: rendering failed\n", file.string());
        return 1;
      }
      const Times& ours = times[0];
      const Times& theirs = times[1];
      const Times& warm = times[2];
      const double ratio = ours.best / theirs.best;
      goal_met = goal_met && ratio <= 0.8;
      fmt::print("{:>5} {:>5} | {:>14.2f} {:>17.2f} {:>7.3f} {:>7.3f} {:>7.3f} | {:>24.2f} {:>7.3f} |  {}\n", dpi,
                 count, ours.best / count, theirs.best / count, ratio, ours.median / theirs.median,
                 ours.best_cpu / theirs.best_cpu, warm.best / count, warm.best / theirs.best,
                 file.filename().string());
    }
  }
  fmt::print("goal (binding at most 0.8x mutool draw on every document, fresh process each): {}\n",
             goal_met ? "met" : "missed");
  return 0;
}
