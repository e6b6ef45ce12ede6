#pragma once
// Helpers shared by the printing tests: the built PDFium library, page images, and reading the
// graphic field of a ZPL label back into dots.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/page_image.h"
#include "tests/support/temp_dir.h"

namespace zembrit::winprint::test {

// Renders through the libpdfium.so of this build.
inline void use_built_pdfium() {
  const auto path = testing::build_dir() / "lib" / "libpdfium.so";
  ::setenv("ZEMBRIT_PDFIUM_PATH", path.c_str(), 1);
}

inline pdf::PageImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                            std::uint8_t a = 255) {
  pdf::PageImage image{w, h, {}};
  image.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
    image.pixels[i + 3] = a;
  }
  return image;
}

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The dots of a label "^XA...^GFA,N,N,R,<hex>^FS^XZ": width and height from ^PW / ^LL, one bool
// per dot (true = black). Empty when the text does not have that shape.
struct Dots {
  std::uint32_t width = 0, height = 0;
  std::vector<bool> black;
  bool at(std::uint32_t x, std::uint32_t y) const { return black[static_cast<size_t>(y) * width + x]; }
};

inline Dots read_label(std::string_view zpl) {
  Dots dots;
  auto number_after = [&](std::string_view key) -> long {
    const auto at = zpl.find(key);
    if (at == std::string_view::npos) return -1;
    return std::strtol(std::string(zpl.substr(at + key.size(), 12)).c_str(), nullptr, 10);
  };
  const long w = number_after("^PW"), h = number_after("^LL");
  const auto gf = zpl.find("^GFA,");
  const auto end = zpl.rfind("^FS^XZ");
  if (w <= 0 || h <= 0 || gf == std::string_view::npos || end == std::string_view::npos) return dots;
  // Skip "N,N,R," to the hex data.
  size_t pos = gf + 5;
  for (int commas = 0; commas < 3 && pos < zpl.size(); ++pos) {
    if (zpl[pos] == ',') ++commas;
  }
  const std::string_view hex = zpl.substr(pos, end - pos);
  const size_t row_bytes = (static_cast<size_t>(w) + 7) / 8;
  if (hex.size() != row_bytes * h * 2) return dots;
  dots.width = static_cast<std::uint32_t>(w);
  dots.height = static_cast<std::uint32_t>(h);
  dots.black.resize(static_cast<size_t>(w) * h);
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  for (long y = 0; y < h; ++y) {
    for (long x = 0; x < w; ++x) {
      const size_t byte = static_cast<size_t>(y) * row_bytes + static_cast<size_t>(x) / 8;
      const int value = nibble(hex[byte * 2]) * 16 + nibble(hex[byte * 2 + 1]);
      dots.black[static_cast<size_t>(y) * w + x] = (value >> (7 - x % 8)) & 1;
    }
  }
  return dots;
}

}  // namespace zembrit::winprint::test
