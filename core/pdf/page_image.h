#pragma once
// One rendered page: 8-bit R, G, B, A pixels, rows from top to bottom without gaps; or, for pages
// drawn opaque for printing, 8-bit R, G, B pixels with each row padded to a multiple of 4 bytes
// (the rows of a 24-bit device-independent bitmap).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zembrit::pdf {

struct PageImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // stride() * height bytes
  // 4: R, G, B, A, pixel (x, y) at (width*y + x)*4; 3: R, G, B, pixel (x, y) at stride()*y + x*3.
  std::uint32_t channels = 4;
  // The size of the page at the rendering resolution, when it was drawn straight at the smaller
  // width x height it is printed at; 0 when it is width x height.
  std::uint32_t full_width = 0;
  std::uint32_t full_height = 0;

  std::uint32_t page_width() const { return full_width ? full_width : width; }
  std::uint32_t page_height() const { return full_height ? full_height : height; }

  std::size_t stride() const {
    return channels == 3 ? (std::size_t{width} * 3 + 3) / 4 * 4 : std::size_t{width} * 4;
  }
};

}  // namespace zembrit::pdf
