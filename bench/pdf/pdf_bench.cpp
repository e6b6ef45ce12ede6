// Milliseconds per page for a 10-page text and vector document, and for each PDF named on the
// command line: our binding (library load, document, one page image at a time) against
// `mutool draw` (whole process) on the same file. Goal: within 1.15 times mutool's time.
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

// Runs both kRuns times, alternating, and gives the best of each in ms per page.
template <class A, class B>
std::pair<double, double> best_per_page(int pages, A first, B second) {
  double best_first = 1e300, best_second = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    if (!first()) return {-1, -1};
    best_first = std::min(best_first, ms_since(start));
    start = Clock::now();
    if (!second()) return {-1, -1};
    best_second = std::min(best_second, ms_since(start));
  }
  return {best_first / pages, best_second / pages};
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
  fmt::print("{:>5} {:>5} {:>14} {:>14} {:>7}  {}\n", "dpi", "pages", "binding ms/pg", "mutool ms/pg", "ratio",
             "document");
  for (const auto& file : files) {
    const std::string pdf = testing::read_file(file);
    for (float dpi : {203.0f, 300.0f}) {
      const std::string command =
          fmt::format("mutool draw -q -r {} '{}' 2>/dev/null", dpi, file.string());
      int count = 0;
      const auto [ours, theirs] = best_per_page(
          1,
          [&] {
            auto renderer = pdf::PageRenderer::open(pdf, dpi, 210.0f, 297.0f);
            if (!renderer) {
              fmt::print(stderr, "binding failed: {}\n", renderer.error().message);
              return false;
            }
            pdf::PageImage image;
            count = renderer->page_count();
            for (int i = 0; i < count; ++i) {
              if (!renderer->render_page_into(i, image)) return false;
            }
            return true;
          },
          [&] { return std::system(command.c_str()) == 0; });
      if (ours < 0 || theirs < 0) return 1;
      const double ratio = ours / theirs;
      goal_met = goal_met && ratio <= 1.15;
      fmt::print("{:>5} {:>5} {:>14.2f} {:>14.2f} {:>7.3f}  {}\n", dpi, count, ours / count, theirs / count,
                 ratio, file.filename().string());
    }
  }
  fmt::print("goal (binding within 1.15x of mutool draw): {}\n", goal_met ? "met" : "missed");
  return 0;
}
