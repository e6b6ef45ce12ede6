// PWG raster compression of one A4 page at 300 dpi, as the raster device compresses a printed
// page: whole, and line by line with the drawn part of each line between white margins.
//   text: lines of dark glyph strokes with grey edges on white, as a page of text
//   photo: pixels that seldom repeat, as a picture
// And of the pages of PWG raster files named after the benchmark flags (a captured job):
//   pwg_pixels_bench [--benchmark_...] [FILE.pwg ...]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/pwg_pixels.h"
#include "tests/support/pwg_raster.h"

namespace {

using zembrit::platform::append_pwg_pixels;
using zembrit::platform::PwgLineWriter;

constexpr std::size_t kWidth = 2480, kHeight = 3508;

std::vector<std::uint8_t> page(bool text, std::size_t bpp) {
  std::vector<std::uint8_t> pixels(kWidth * kHeight * bpp, 0xFF);
  std::mt19937 random(7);
  for (std::size_t y = 150; y < kHeight - 150; ++y) {
    std::uint8_t* line = pixels.data() + y * kWidth * bpp;
    if (!text) {
      for (std::size_t i = 150 * bpp; i < (kWidth - 150) * bpp; ++i) line[i] = static_cast<std::uint8_t>(random() >> 8);
      continue;
    }
    if (y % 60 >= 42) continue;  // the space between lines of text
    // Strokes 2-6 pixels wide, a grey pixel on each side, 4-20 pixels apart, the same on
    // neighbouring lines most of the time (as glyphs are).
    std::mt19937 strokes(static_cast<unsigned>(y / 60 * 131 + (y % 7 == 0 ? y : 0)));
    for (std::size_t x = 150; x + 30 < kWidth - 150;) {
      x += 4 + strokes() % 17;
      const std::size_t width = 2 + strokes() % 5;
      for (std::size_t k = 0; k < width + 2; ++k) {
        const std::uint8_t v = k == 0 || k == width + 1 ? static_cast<std::uint8_t>(120 + strokes() % 100) : 0x10;
        for (std::size_t c = 0; c < bpp; ++c) line[(x + k) * bpp + c] = v;
      }
      x += width + 2;
    }
  }
  return pixels;
}

// Whether `out` decodes back to the `lines` rows of `pixels`: each benchmark checks its answer
// before it is timed.
bool decodes_back(const std::vector<std::uint8_t>& out, const std::uint8_t* pixels, std::size_t bytes_per_line,
                  std::size_t lines, std::size_t bpp) {
  std::vector<std::uint8_t> back(bytes_per_line * lines);
  return zembrit::platform::decode_pwg_pixels(out, bytes_per_line, lines, bpp, back.data()) &&
         std::equal(back.begin(), back.end(), pixels);
}

void BM_WholePage(benchmark::State& state) {
  const bool text = state.range(0) != 0;
  const std::size_t bpp = static_cast<std::size_t>(state.range(1));
  const auto pixels = page(text, bpp);
  std::vector<std::uint8_t> out;
  out.reserve(pixels.size() * 2);
  append_pwg_pixels(pixels.data(), kWidth * bpp, kHeight, bpp, out);
  if (!decodes_back(out, pixels.data(), kWidth * bpp, kHeight, bpp)) {
    state.SkipWithError("the compressed page does not decode back to its pixels");
    return;
  }
  for (auto _ : state) {
    out.clear();
    append_pwg_pixels(pixels.data(), kWidth * bpp, kHeight, bpp, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pixels.size()));
}
BENCHMARK(BM_WholePage)->ArgsProduct({{1, 0}, {3, 1}})->Unit(benchmark::kMillisecond);

void BM_LineByLine(benchmark::State& state) {
  const bool text = state.range(0) != 0;
  const std::size_t bpp = 3, line = kWidth * bpp, margin = 100 * bpp;
  const auto pixels = page(text, bpp);
  const std::vector<std::uint8_t> white(line, 0xFF);
  std::vector<std::uint8_t> out;
  out.reserve(pixels.size() * 2);
  auto compress = [&] {
    out.clear();
    PwgLineWriter writer(line, bpp, out);
    writer.use_fill(white.data());
    for (std::size_t y = 0; y < kHeight; ++y) writer.add_middle(pixels.data() + y * line + margin, margin, line - 2 * margin);
    writer.finish();
  };
  // What is compressed: each line's middle between white margins.
  std::vector<std::uint8_t> expected(pixels);
  for (std::size_t y = 0; y < kHeight; ++y) {
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(y * line), margin, 0xFF);
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>((y + 1) * line - margin), margin, 0xFF);
  }
  compress();
  if (!decodes_back(out, expected.data(), line, kHeight, bpp)) {
    state.SkipWithError("the compressed page does not decode back to its pixels");
    return;
  }
  for (auto _ : state) {
    compress();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pixels.size()));
}
BENCHMARK(BM_LineByLine)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Every page of a captured job, compressed whole.
void pages_of(benchmark::State& state, const std::vector<zembrit::testing::RasterPage>& pages) {
  std::vector<std::uint8_t> out;
  for (const auto& page : pages) {
    out.clear();
    const std::size_t bpp = page.header.cupsBitsPerPixel / 8;
    append_pwg_pixels(page.pixels.data(), page.header.cupsBytesPerLine, page.header.cupsHeight, bpp, out);
    if (!decodes_back(out, page.pixels.data(), page.header.cupsBytesPerLine, page.header.cupsHeight, bpp)) {
      state.SkipWithError("a compressed page does not decode back to its pixels");
      return;
    }
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& page : pages) {
      out.clear();
      append_pwg_pixels(page.pixels.data(), page.header.cupsBytesPerLine, page.header.cupsHeight,
                        page.header.cupsBitsPerPixel / 8, out);
      benchmark::DoNotOptimize(out.data());
      bytes += page.pixels.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["pages"] = static_cast<double>(pages.size());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::vector<zembrit::testing::RasterPage>> files;
  files.reserve(static_cast<std::size_t>(argc));
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    files.push_back(zembrit::testing::read_raster(std::string(std::istreambuf_iterator<char>(in), {})));
    if (files.back().empty()) {
      std::fprintf(stderr, "%s: no PWG raster pages\n", argv[i]);
      return 1;
    }
    benchmark::RegisterBenchmark((std::string("BM_Pages/") + argv[i]).c_str(), pages_of, std::cref(files.back()))
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
