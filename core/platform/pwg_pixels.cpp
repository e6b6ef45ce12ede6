#include "platform/pwg_pixels.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>
#include <utility>

namespace zembrit::platform {
namespace {

constexpr std::size_t kMaxRun = 128;
constexpr std::size_t kMaxLineRepeat = 256;

bool same(const std::uint8_t* a, const std::uint8_t* b, std::size_t bpp) { return std::memcmp(a, b, bpp) == 0; }

// Any pixel size, one pixel at a time: what the faster encoder below must match byte for byte.
std::uint8_t* encode_line_any(const std::uint8_t* line, std::size_t count, std::size_t n, std::uint8_t* out) {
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
    if (same(start, start + n, n)) {
      // The same pixel, up to 128 times.
      const std::uint8_t* p = start + n;
      while (run < kMaxRun && i + run < count && same(start, p, n)) {
        ++run;
        p += n;
      }
      *out++ = static_cast<std::uint8_t>(run - 1);
      std::memcpy(out, start, n);
      out += n;
    } else {
      // Different pixels, up to the next pair of equal ones.
      while (run < kMaxRun && i + run < count &&
             !(i + run + 1 < count && same(line + (i + run) * n, line + (i + run + 1) * n, n))) {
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

// Which pixels of a line of 1- or 3-byte pixels equal the pixel after them, 16 pixels to a word
// of bits: one word compares 16 pixels with their neighbours through SSE2 (which every x86-64
// has), and the runs are then read off the words with bit scans. In a word's 16 * kBpp bits, bit
// kBpp * b is set when pixel b of its 16 equals pixel b + 1.
template <std::size_t kBpp>
struct Pairs {
  static_assert(kBpp == 1 || kBpp == 3);
  static constexpr std::size_t kBlock = 16;
  static constexpr std::uint64_t kFirstBits = kBpp == 1 ? 0xFFFFu : 0x249249249249u;

  // The word of pixels j..j+15 of `line`, whose pixel j + 16 must exist.
  static std::uint64_t block(const std::uint8_t* line, std::size_t j) {
    const std::uint8_t* p = line + j * kBpp;
    std::uint64_t bytes = 0;
    for (std::size_t k = 0; k < kBpp; ++k) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k + kBpp));
      bytes |= std::uint64_t(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)))) << (16 * k);
    }
    if constexpr (kBpp == 3) bytes &= (bytes >> 1) & (bytes >> 2);
    return bytes & kFirstBits;
  }
  static std::size_t words(std::size_t count) { return (count + kBlock - 1) / kBlock; }
  // Fills words(count) words for the `count` pixels of `line`; those of the last pixel, and of
  // pixels past it, say nothing.
  static void mark(const std::uint8_t* line, std::size_t count, std::uint64_t* masks) {
    std::size_t j = 0;
    for (; j + kBlock < count; j += kBlock) *masks++ = block(line, j);
    if (j < count) {  // the last pixels, from a copy that has room for a whole block's loads
      std::uint8_t tail[(kBlock + 1) * kBpp] = {};
      std::memcpy(tail, line + j * kBpp, (count - j) * kBpp);
      *masks = block(tail, 0);
    }
  }
  static bool equal(const std::uint64_t* masks, std::size_t j) {
    return (masks[j / kBlock] >> (j % kBlock * kBpp)) & 1;
  }
  // The first j in [from, to) where pixel j equals pixel j + 1 (kEqual) or differs from it (not
  // kEqual), or `to` when there is none; `to` is at most the line's last pixel.
  template <bool kEqual>
  static std::size_t find(const std::uint64_t* masks, std::size_t from, std::size_t to) {
    if (from >= to) return to;
    auto hits = [&](std::size_t w) { return kEqual ? masks[w] : ~masks[w] & kFirstBits; };
    std::size_t w = from / kBlock;
    const std::size_t last = (to - 1) / kBlock;
    std::uint64_t found = hits(w) & (~std::uint64_t{0} << (from % kBlock * kBpp));
    while (found == 0) {
      if (w == last) return to;
      found = hits(++w);
    }
    return std::min(to, w * kBlock + static_cast<std::size_t>(__builtin_ctzll(found)) / kBpp);
  }
};

// Compresses one line of `count` pixels of kBpp bytes into `out`, which has room for the worst
// case; returns the end of what was written. The runs are those of encode_line_any. `masks` is
// room for the line's Pairs words.
template <std::size_t kBpp>
std::uint8_t* encode_line(const std::uint8_t* line, std::size_t count, std::uint8_t* out,
                          std::vector<std::uint64_t>& masks) {
  using P = Pairs<kBpp>;
  if (masks.size() < P::words(count)) masks.resize(P::words(count));
  P::mark(line, count, masks.data());
  const std::uint64_t* m = masks.data();
  std::size_t i = 0;
  while (i + 1 < count) {
    const std::uint8_t* start = line + i * kBpp;
    std::size_t run;
    if (P::equal(m, i)) {
      // The same pixel up to the first that differs from the one after it, at most 128 times.
      const std::size_t last = std::min(i + kMaxRun - 1, count - 1);
      run = P::template find<false>(m, i + 1, last) - i + 1;
      *out++ = static_cast<std::uint8_t>(run - 1);
      std::memcpy(out, start, kBpp);
      out += kBpp;
    } else {
      // Different pixels up to the first that equals the one after it, at most 128.
      const std::size_t end = std::min(i + kMaxRun, count);
      const std::size_t pair = P::template find<true>(m, i + 1, std::min(end, count - 1));
      run = (pair == count - 1 ? end : pair) - i;
      *out++ = static_cast<std::uint8_t>(257 - run);
      std::memcpy(out, start, run * kBpp);
      out += run * kBpp;
    }
    i += run;
  }
  if (i + 1 == count) {  // a last single pixel
    *out++ = 0;
    std::memcpy(out, line + i * kBpp, kBpp);
    out += kBpp;
  }
  return out;
}

// Compresses one line (without its repeat byte) into `out`, which has room for the worst case.
std::uint8_t* encode_any_line(const std::uint8_t* line, std::size_t bytes_per_line, std::size_t bpp,
                              std::uint8_t* out, std::vector<std::uint64_t>& masks) {
  const std::size_t count = bytes_per_line / bpp;
  switch (bpp) {
    case 1:
      return encode_line<1>(line, count, out, masks);
    case 3:
      return encode_line<3>(line, count, out, masks);
    default:
      return encode_line_any(line, count, bpp, out);
  }
}

void append_pixels(const std::uint8_t* pixels, std::size_t bytes_per_line, std::size_t lines, std::size_t bpp,
                   std::vector<std::uint8_t>& out) {
  const std::size_t count = bytes_per_line / bpp;
  // Worst case per line: the repeat byte and a count byte per pixel.
  std::vector<std::uint8_t> encoded(1 + count * (bpp + 1));
  std::vector<std::uint64_t> masks;
  std::size_t y = 0;
  while (y < lines) {
    const std::uint8_t* line = pixels + y * bytes_per_line;
    std::size_t repeat = 1;
    while (repeat < kMaxLineRepeat && y + repeat < lines &&
           std::memcmp(line, line + repeat * bytes_per_line, bytes_per_line) == 0) {
      ++repeat;
    }
    encoded[0] = static_cast<std::uint8_t>(repeat - 1);
    const std::uint8_t* end = encode_any_line(line, bytes_per_line, bpp, encoded.data() + 1, masks);
    out.insert(out.end(), static_cast<const std::uint8_t*>(encoded.data()), end);
    y += repeat;
  }
}

}  // namespace

void append_pwg_pixels(const std::uint8_t* pixels, std::size_t bytes_per_line, std::size_t lines,
                       std::size_t bytes_per_pixel, std::vector<std::uint8_t>& out) {
  if (bytes_per_pixel == 0 || bytes_per_line < bytes_per_pixel) return;
  append_pixels(pixels, bytes_per_line, lines, bytes_per_pixel, out);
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
  const std::uint8_t* end = encode_any_line(held_.data(), bytes_per_line_, bytes_per_pixel_, encoded_.data() + 1, masks_);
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
