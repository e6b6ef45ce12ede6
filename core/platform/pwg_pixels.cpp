#include "platform/pwg_pixels.h"

#include <algorithm>
#include <cstring>

namespace zembrit::platform {
namespace {

constexpr std::size_t kMaxRun = 128;
constexpr std::size_t kMaxLineRepeat = 256;

template <std::size_t kBpp>
bool same(const std::uint8_t* a, const std::uint8_t* b) {
  return std::memcmp(a, b, kBpp) == 0;
}

bool same(const std::uint8_t* a, const std::uint8_t* b, std::size_t bpp) { return std::memcmp(a, b, bpp) == 0; }

// Compresses one line of `count` pixels into `out`, which has room for the worst case; returns
// the end of what was written.
template <std::size_t kBpp>
std::uint8_t* encode_line(const std::uint8_t* line, std::size_t count, std::size_t bpp, std::uint8_t* out) {
  const std::size_t n = kBpp ? kBpp : bpp;
  auto equal = [&](const std::uint8_t* a, const std::uint8_t* b) {
    if constexpr (kBpp != 0) {
      return same<kBpp>(a, b);
    } else {
      return same(a, b, n);
    }
  };
  std::size_t i = 0;
  while (i < count) {
    const std::uint8_t* start = line + i * n;
    if (i + 1 == count) {  // a last single pixel
      *out++ = 0;
      std::memcpy(out, start, n);
      out += n;
      break;
    }
    std::size_t run = 1;
    const std::size_t longest = std::min(kMaxRun, count - i);
    if (std::memcmp(start, start + n, (longest - 1) * n) == 0) {
      // The same pixel as often as a run can hold (most of a page is such runs of white): one
      // comparison of the bytes against themselves one pixel on.
      *out++ = static_cast<std::uint8_t>(longest - 1);
      std::memcpy(out, start, n);
      out += n;
      i += longest;
      continue;
    }
    if (equal(start, start + n)) {
      // The same pixel, up to 128 times.
      const std::uint8_t* p = start + n;
      while (run < kMaxRun && i + run < count && equal(start, p)) {
        ++run;
        p += n;
      }
      *out++ = static_cast<std::uint8_t>(run - 1);
      std::memcpy(out, start, n);
      out += n;
    } else {
      // Different pixels, up to the next pair of equal ones.
      while (run < kMaxRun && i + run < count &&
             !(i + run + 1 < count && equal(line + (i + run) * n, line + (i + run + 1) * n))) {
        ++run;
      }
      *out++ = static_cast<std::uint8_t>(257 - run);
      std::memcpy(out, start, run * n);
      out += run * n;
    }
    i += run;
  }
  return out;
}

template <std::size_t kBpp>
void append_pixels(const std::uint8_t* pixels, std::size_t bytes_per_line, std::size_t lines, std::size_t bpp,
                   std::vector<std::uint8_t>& out) {
  const std::size_t count = bytes_per_line / bpp;
  // Worst case per line: the repeat byte and a count byte per pixel.
  std::vector<std::uint8_t> encoded(1 + count * (bpp + 1));
  std::size_t y = 0;
  while (y < lines) {
    const std::uint8_t* line = pixels + y * bytes_per_line;
    std::size_t repeat = 1;
    while (repeat < kMaxLineRepeat && y + repeat < lines &&
           std::memcmp(line, line + repeat * bytes_per_line, bytes_per_line) == 0) {
      ++repeat;
    }
    encoded[0] = static_cast<std::uint8_t>(repeat - 1);
    const std::uint8_t* end = encode_line<kBpp>(line, count, bpp, encoded.data() + 1);
    out.insert(out.end(), static_cast<const std::uint8_t*>(encoded.data()), end);
    y += repeat;
  }
}

}  // namespace

void append_pwg_pixels(const std::uint8_t* pixels, std::size_t bytes_per_line, std::size_t lines,
                       std::size_t bytes_per_pixel, std::vector<std::uint8_t>& out) {
  if (bytes_per_pixel == 0 || bytes_per_line < bytes_per_pixel) return;
  switch (bytes_per_pixel) {
    case 1:
      return append_pixels<1>(pixels, bytes_per_line, lines, 1, out);
    case 3:
      return append_pixels<3>(pixels, bytes_per_line, lines, 3, out);
    default:
      return append_pixels<0>(pixels, bytes_per_line, lines, bytes_per_pixel, out);
  }
}

}  // namespace zembrit::platform
