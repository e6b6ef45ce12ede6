#include "platform/pwg_pixels.h"

#include <algorithm>
#include <cstring>
#include <utility>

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
    const bool repeats = equal(start, start + n);
    const std::size_t longest = std::min(kMaxRun, count - i);
    if (repeats && std::memcmp(start, start + n, (longest - 1) * n) == 0) {
      // The same pixel as often as a run can hold (most of a page is such runs of white): one
      // comparison of the bytes against themselves one pixel on. Only tried where a run starts,
      // so that lines of detail pay no call for it.
      *out++ = static_cast<std::uint8_t>(longest - 1);
      std::memcpy(out, start, n);
      out += n;
      i += longest;
      continue;
    }
    if (repeats) {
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

// Compresses one line (without its repeat byte) into `out`, which has room for the worst case.
std::uint8_t* encode_any_line(const std::uint8_t* line, std::size_t bytes_per_line, std::size_t bpp,
                              std::uint8_t* out) {
  const std::size_t count = bytes_per_line / bpp;
  switch (bpp) {
    case 1:
      return encode_line<1>(line, count, 1, out);
    case 3:
      return encode_line<3>(line, count, 3, out);
    default:
      return encode_line<0>(line, count, bpp, out);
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

PwgLineWriter::PwgLineWriter(std::size_t bytes_per_line, std::size_t bytes_per_pixel, std::vector<std::uint8_t>& out)
    : bytes_per_line_(bytes_per_line),
      bytes_per_pixel_(bytes_per_pixel),
      out_(out),
      held_(bytes_per_line),
      encoded_(bytes_per_pixel == 0 ? 0 : 1 + bytes_per_line / bytes_per_pixel * (bytes_per_pixel + 1)) {}

void PwgLineWriter::add(const std::uint8_t* line) {
  if (repeat_ > 0 && repeat_ < kMaxLineRepeat && std::memcmp(line, held_.data(), bytes_per_line_) == 0) {
    ++repeat_;
    return;
  }
  finish();
  std::memcpy(held_.data(), line, bytes_per_line_);
  repeat_ = 1;
}

void PwgLineWriter::use_fill(const std::uint8_t* fill) {
  next_.assign(fill, fill + bytes_per_line_);
  if (repeat_ == 0) held_.assign(fill, fill + bytes_per_line_);
}

void PwgLineWriter::add_next() {
  if (repeat_ > 0 && repeat_ < kMaxLineRepeat && std::memcmp(next_.data(), held_.data(), bytes_per_line_) == 0) {
    ++repeat_;
    return;
  }
  finish();
  held_.swap(next_);
  repeat_ = 1;
}

void PwgLineWriter::add_middle(const std::uint8_t* middle, std::size_t offset, std::size_t length) {
  if (repeat_ > 0 && repeat_ < kMaxLineRepeat && std::memcmp(middle, held_.data() + offset, length) == 0) {
    ++repeat_;
    return;
  }
  finish();
  std::memcpy(held_.data() + offset, middle, length);
  repeat_ = 1;
}

void PwgLineWriter::finish() {
  if (repeat_ == 0) return;
  // The line with its repeat count: what append_pwg_pixels writes for `repeat_` equal lines.
  const std::size_t repeat = std::exchange(repeat_, 0);
  if (bytes_per_pixel_ == 0 || bytes_per_line_ < bytes_per_pixel_) return;
  encoded_[0] = static_cast<std::uint8_t>(repeat - 1);
  const std::uint8_t* end = encode_any_line(held_.data(), bytes_per_line_, bytes_per_pixel_, encoded_.data() + 1);
  out_.insert(out_.end(), static_cast<const std::uint8_t*>(encoded_.data()), end);
}

bool decode_pwg_pixels(const std::vector<std::uint8_t>& data, std::size_t bytes_per_line, std::size_t lines,
                       std::size_t bytes_per_pixel, std::uint8_t* pixels) {
  const std::size_t n = bytes_per_pixel;
  if (n == 0 || bytes_per_line % n != 0) return false;
  std::size_t at = 0, y = 0;
  while (y < lines) {
    if (at >= data.size()) return false;
    const std::size_t repeat = std::size_t{data[at++]} + 1;
    std::uint8_t* line = pixels + y * bytes_per_line;
    std::size_t filled = 0;
    while (filled < bytes_per_line) {
      if (at >= data.size()) return false;
      const std::uint8_t count = data[at++];
      if (count <= 127) {  // one pixel, count + 1 times
        const std::size_t bytes = (std::size_t{count} + 1) * n;
        if (at + n > data.size() || filled + bytes > bytes_per_line) return false;
        for (std::size_t i = 0; i < bytes; i += n) std::memcpy(line + filled + i, data.data() + at, n);
        at += n;
        filled += bytes;
      } else {  // 257 - count different pixels
        const std::size_t bytes = (257 - std::size_t{count}) * n;
        if (at + bytes > data.size() || filled + bytes > bytes_per_line) return false;
        std::memcpy(line + filled, data.data() + at, bytes);
        at += bytes;
        filled += bytes;
      }
    }
    for (std::size_t r = 1; r < repeat && y + r < lines; ++r) std::memcpy(line + r * bytes_per_line, line, bytes_per_line);
    y += repeat;
  }
  return at == data.size() && y == lines;
}

}  // namespace zembrit::platform
