#pragma once
// One rendered page: 8-bit R, G, B, A pixels, rows from top to bottom without gaps.

#include <cstdint>
#include <vector>

namespace zembrit::pdf {

struct PageImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes; pixel (x, y) at (width*y + x)*4
};

}  // namespace zembrit::pdf
