#pragma once
// Reads a captured PWG/CUPS raster job back into pages, for tests that check what a queue got.

#include <cups/raster.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zembrit::testing {

struct RasterPage {
  cups_page_header2_t header{};
  std::vector<std::uint8_t> pixels;

  // The bytes of pixel (x, y), one per colour channel.
  const std::uint8_t* pixel(unsigned x, unsigned y) const {
    return &pixels[static_cast<size_t>(y) * header.cupsBytesPerLine + x * (header.cupsBitsPerPixel / 8)];
  }
  std::uint8_t at(unsigned x, unsigned y, unsigned channel = 0) const { return pixel(x, y)[channel]; }
  bool white(unsigned x, unsigned y) const {
    const auto* p = pixel(x, y);
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
  }
};

// Every page of a raster stream; an unreadable stream gives no pages.
std::vector<RasterPage> read_raster(const std::string& data);

}  // namespace zembrit::testing
