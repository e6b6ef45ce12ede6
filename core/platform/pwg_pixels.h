#pragma once
// The pixel data of one PWG raster page, compressed as the format prescribes: each line starts
// with how many times it repeats (0-255: 1-256 identical lines), then runs of pixels, each a
// count byte (0-127: the next pixel 1-128 times; 129-255: 257 - count different pixels follow).
// libcups compares pixel by pixel through memcmp calls, which costs more than drawing the page.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zembrit::platform {

// Appends the compressed `lines` rows of `bytes_per_line` bytes (whole pixels of
// `bytes_per_pixel` bytes) to `out`.
void append_pwg_pixels(const std::uint8_t* pixels, std::size_t bytes_per_line, std::size_t lines,
                       std::size_t bytes_per_pixel, std::vector<std::uint8_t>& out);

}  // namespace zembrit::platform
