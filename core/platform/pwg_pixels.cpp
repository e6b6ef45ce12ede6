#include "platform/pwg_pixels.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>

namespace zembrit::platform {
namespace {

constexpr std::size_t kMaxRun = 128;
constexpr std::size_t kMaxLineRepeat = 256;

bool same(const std::uint8_t* a, const std::uint8_t* b, std::size_t bpp) { return std::memcmp(a, b, bpp) == 0; }

// Any pixel size, one pixel at a time (grey and RGB lines take the faster encoder below, which
// writes the same bytes).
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

// Room that must follow a compressed line's worst case: short literal runs are copied in whole
// 16-byte stores.
constexpr std::size_t kCopySlack = 48;

template <std::size_t kBpp>
bool same(const std::uint8_t* a, const std::uint8_t* b) {
  if constexpr (kBpp == 1) {
    return *a == *b;
  } else {
    std::uint16_t x, y;  // two bytes and one: no load reaches past the pixel
    std::memcpy(&x, a, 2);
    std::memcpy(&y, b, 2);
    return ((x ^ y) | (a[2] ^ b[2])) == 0;
  }
}

// Bit i set where a[i] == b[i], for 16 bytes.
std::uint32_t equal_bytes(const std::uint8_t* a, const std::uint8_t* b) {
#if defined(__SSE2__)
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)))));
#else
  std::uint32_t mask = 0;
  for (int i = 0; i < 16; ++i) mask |= static_cast<std::uint32_t>(a[i] == b[i]) << i;
  return mask;
#endif
}

// Whether the 64 bytes at a and b are the same.
bool equal_64(const std::uint8_t* a, const std::uint8_t* b) {
#if defined(__SSE2__)
  const __m128i* x = reinterpret_cast<const __m128i*>(a);
  const __m128i* y = reinterpret_cast<const __m128i*>(b);
  const __m128i all = _mm_and_si128(
      _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(x), _mm_loadu_si128(y)),
                    _mm_cmpeq_epi8(_mm_loadu_si128(x + 1), _mm_loadu_si128(y + 1))),
      _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(x + 2), _mm_loadu_si128(y + 2)),
                    _mm_cmpeq_epi8(_mm_loadu_si128(x + 3), _mm_loadu_si128(y + 3))));
  return _mm_movemask_epi8(all) == 0xFFFF;
#else
  return std::memcmp(a, b, 64) == 0;
#endif
}

// The first b < `length` where p[b] differs from p[b + kBpp], or `length`: from there on the
// pixels from `p` stop being one colour. 16 bytes at a time (through SSE2 where there is SSE2, as on every x86-64).
template <std::size_t kBpp>
std::size_t first_change(const std::uint8_t* p, std::size_t length) {
  std::size_t b = 0;
  for (; b + 64 <= length; b += 64) {  // four compares to one test, for the long runs of white
    if (!equal_64(p + b, p + b + kBpp)) break;
  }
  for (; b + 16 <= length; b += 16) {
    if (const std::uint32_t equal = equal_bytes(p + b, p + b + kBpp); equal != 0xFFFF) {
      return b + static_cast<std::size_t>(__builtin_ctz(~equal));
    }
  }
  if (length >= 16) {  // the last 16 bytes, which overlap those already found equal
    const std::uint32_t equal = equal_bytes(p + length - 16, p + length - 16 + kBpp);
    return equal == 0xFFFF ? length : length - 16 + static_cast<std::size_t>(__builtin_ctz(~equal));
  }
  for (; b < length; ++b) {
    if (p[b] != p[b + kBpp]) return b;
  }
  return length;
}

// Of the 16 pixels from `p` (one more must follow), bit kBpp * k set when pixel k equals the next.
template <std::size_t kBpp>
std::uint64_t equal_pairs(const std::uint8_t* p) {
  std::uint64_t bytes = 0;
  for (std::size_t k = 0; k < kBpp; ++k) bytes |= std::uint64_t{equal_bytes(p + 16 * k, p + 16 * k + kBpp)} << (16 * k);
  if constexpr (kBpp == 3) bytes &= (bytes >> 1) & (bytes >> 2) & 0x249249249249u;
  return bytes;
}

// Compresses one line of `count` pixels of kBpp bytes into `out`, which has room for the worst
// case and kCopySlack more; returns the end of what was written. The runs are those of
// encode_line_any. Most runs on a page of text are a few pixels long: those are told pixel by
// pixel; longer ones 16 pixels at a time.
template <std::size_t kBpp>
std::uint8_t* encode_line(const std::uint8_t* line, std::size_t count, std::uint8_t* out) {
  constexpr std::size_t kFew = 4;
  const std::uint8_t* const end = line + count * kBpp;
  std::size_t i = 0;
  while (i + 1 < count) {
    const std::uint8_t* start = line + i * kBpp;
    const std::size_t longest = std::min(kMaxRun, count - i);
    std::size_t run = 1;
    if (same<kBpp>(start, start + kBpp)) {
      // The same pixel, up to 128 times.
      run = 2;
      while (run < longest && run < kFew && same<kBpp>(start, start + run * kBpp)) ++run;
      if (run == kFew && run < longest) {
        const std::size_t from = (run - 1) * kBpp;
        run = (from + first_change<kBpp>(start + from, (longest - run) * kBpp)) / kBpp + 1;
      }
      *out = static_cast<std::uint8_t>(run - 1);
      std::memcpy(out + 1, start, kBpp);
      out += 1 + kBpp;
    } else {
      // Different pixels, up to the next pair of equal ones (a pair needs a pixel after it).
      const std::size_t pairs = std::min(longest, count - 1 - i);
      while (run < pairs && run < kFew && !same<kBpp>(start + run * kBpp, start + (run + 1) * kBpp)) ++run;
      if (run == kFew) {
        // The rest 16 pixels at a time while 17 can be read.
        while (run < pairs) {
          if (start + (run + 17) * kBpp > end) {
            while (run < pairs && !same<kBpp>(start + run * kBpp, start + (run + 1) * kBpp)) ++run;
            break;
          }
          if (const std::uint64_t found = equal_pairs<kBpp>(start + run * kBpp); found != 0) {
            run = std::min(pairs, run + static_cast<std::size_t>(__builtin_ctzll(found)) / kBpp);
            break;
          }
          run += 16;
        }
        run = std::min(run, pairs);
      }
      if (run == pairs) run = longest;  // no pair before the run's longest or the line's end
      *out = static_cast<std::uint8_t>(257 - run);
      const std::size_t bytes = run * kBpp;
      if (bytes <= kCopySlack && start + kCopySlack <= end) {
        for (std::size_t k = 0; k < kCopySlack; k += 16) std::memcpy(out + 1 + k, start + k, 16);
      } else {
        std::memcpy(out + 1, start, bytes);
      }
      out += 1 + bytes;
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
                              std::uint8_t* out) {
  const std::size_t count = bytes_per_line / bpp;
  switch (bpp) {
    case 1:
      return encode_line<1>(line, count, out);
    case 3:
      return encode_line<3>(line, count, out);
    default:
      return encode_line_any(line, count, bpp, out);
  }
}

// Bytes at the start of `p` that equal those of `fill` (both `bytes` long).
std::size_t same_prefix(const std::uint8_t* p, const std::uint8_t* fill, std::size_t bytes) {
  std::size_t b = 0;
  for (; b + 64 <= bytes && equal_64(p + b, fill + b); b += 64) {
  }
  for (; b + 16 <= bytes; b += 16) {
    if (const std::uint32_t equal = equal_bytes(p + b, fill + b); equal != 0xFFFF) {
      return b + static_cast<std::size_t>(__builtin_ctz(~equal));
    }
  }
  while (b < bytes && p[b] == fill[b]) ++b;
  return b;
}

// Bytes at the end of `p` that equal those of `fill` (both `bytes` long).
std::size_t same_suffix(const std::uint8_t* p, const std::uint8_t* fill, std::size_t bytes) {
  std::size_t n = 0;
  for (; n + 64 <= bytes && equal_64(p + bytes - n - 64, fill + bytes - n - 64); n += 64) {
  }
  for (; n + 16 <= bytes; n += 16) {
    if (const std::uint32_t equal = equal_bytes(p + bytes - n - 16, fill + bytes - n - 16); equal != 0xFFFF) {
      return n + static_cast<std::size_t>(__builtin_clz(~equal << 16));
    }
  }
  while (n < bytes && p[bytes - 1 - n] == fill[bytes - 1 - n]) ++n;
  return n;
}

// `count` pixels of `pixel` as the encoder writes a run of them: runs of up to 128.
template <std::size_t kBpp>
std::uint8_t* encode_fill(const std::uint8_t* pixel, std::size_t count, std::uint8_t* out) {
  while (count > 0) {
    const std::size_t run = std::min(kMaxRun, count);
    *out = static_cast<std::uint8_t>(run - 1);
    std::memcpy(out + 1, pixel, kBpp);
    out += 1 + kBpp;
    count -= run;
  }
  return out;
}

// The line that is `fill` (one pixel over and over) but for `count` pixels from pixel `before`,
// which are `middle`, compressed as encode_line compresses the whole line, without the line being
// put together: the runs of the fill pixel at either end are counted, and the pixels between
// them compressed where they lie. `fill` holds the whole line; `after` pixels follow the middle.
// Nullptr when the middle does not end in two fill pixels or more, or in one where the line ends
// (or begins with a lone fill pixel where a run of 128 ends): the encoder's runs there look
// past the middle, and the caller puts the line together.
template <std::size_t kBpp>
std::uint8_t* encode_framed(const std::uint8_t* fill, std::size_t before, const std::uint8_t* middle,
                            std::size_t count, std::size_t after, std::uint8_t* out) {
  const std::size_t bytes = count * kBpp;
  const std::uint8_t* fill_middle = fill + before * kBpp;
  const std::size_t lead = same_prefix(middle, fill_middle, bytes) / kBpp;
  if (lead == count) return encode_fill<kBpp>(fill, before + count + after, out);
  const std::size_t trail = same_suffix(middle, fill_middle, bytes) / kBpp;
  // Fill pixels before the first drawn one: runs of 128 and what is left, unless one is left
  // (that one starts a run of different pixels).
  const std::size_t leading = before + lead;
  std::size_t from = lead;
  if (leading % kMaxRun == 1) {
    if (lead == 0) return nullptr;
    from = lead - 1;
    out = encode_fill<kBpp>(fill, leading - 1, out);
  } else {
    out = encode_fill<kBpp>(fill, leading, out);
  }
  if (after == 0) return encode_line<kBpp>(middle + from * kBpp, count - from, out);
  if (trail < 2) return nullptr;
  // The drawn part and two fill pixels after it, which end any run of different pixels before
  // them and come out as a run of two: that run becomes the run of every fill pixel to the end.
  const std::size_t to = count - trail + 2;
  std::uint8_t* end = encode_line<kBpp>(middle + from * kBpp, to - from, out);
  end -= 1 + kBpp;
  return encode_fill<kBpp>(fill, trail + after, end);
}

void append_pixels(const std::uint8_t* pixels, std::size_t bytes_per_line, std::size_t lines, std::size_t bpp,
                   std::vector<std::uint8_t>& out) {
  const std::size_t count = bytes_per_line / bpp;
  // Worst case per line: the repeat byte and a count byte per pixel.
  std::vector<std::uint8_t> encoded(1 + count * (bpp + 1) + kCopySlack);
  std::size_t y = 0;
  while (y < lines) {
    const std::uint8_t* line = pixels + y * bytes_per_line;
    std::size_t repeat = 1;
    while (repeat < kMaxLineRepeat && y + repeat < lines &&
           std::memcmp(line, line + repeat * bytes_per_line, bytes_per_line) == 0) {
      ++repeat;
    }
    encoded[0] = static_cast<std::uint8_t>(repeat - 1);
    const std::uint8_t* end = encode_any_line(line, bytes_per_line, bpp, encoded.data() + 1);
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
      encoded_(bytes_per_pixel == 0 ? 0 : 1 + bytes_per_line / bytes_per_pixel * (bytes_per_pixel + 1) + kCopySlack) {}

// The held line as one piece again, when it is held as its middle.
void PwgLineWriter::put_together() {
  if (!middle_) return;
  std::memcpy(held_.data() + middle_offset_, middle_, middle_length_);
  middle_ = nullptr;
}

void PwgLineWriter::add(const std::uint8_t* line) {
  put_together();
  if (repeat_ > 0 && repeat_ < kMaxLineRepeat && std::memcmp(line, held_.data(), bytes_per_line_) == 0) {
    ++repeat_;
    return;
  }
  finish();
  std::memcpy(held_.data(), line, bytes_per_line_);
  repeat_ = 1;
}

void PwgLineWriter::add_copies(const std::uint8_t* line, std::size_t count) {
  if (count == 0) return;
  add(line);  // held_ is `line` from here on
  for (--count; count > 0;) {
    if (repeat_ == kMaxLineRepeat) {
      finish();
      repeat_ = 1;
      --count;
      continue;
    }
    const std::size_t more = std::min(count, kMaxLineRepeat - repeat_);
    repeat_ += more;
    count -= more;
  }
}

void PwgLineWriter::use_fill(const std::uint8_t* fill) {
  put_together();
  next_.assign(fill, fill + bytes_per_line_);
  if (repeat_ == 0) held_.assign(fill, fill + bytes_per_line_);
  // A fill of one pixel over and over lets a line that is the fill but for its middle be
  // compressed without being put together.
  fill_.clear();
  const std::size_t n = bytes_per_pixel_;
  if ((n == 1 || n == 3) && bytes_per_line_ >= n) {
    bool uniform = true;
    for (std::size_t b = n; b < bytes_per_line_ && uniform; ++b) uniform = fill[b] == fill[b % n];
    if (uniform) fill_.assign(fill, fill + bytes_per_line_);
  }
}

void PwgLineWriter::add_next() {
  put_together();
  if (repeat_ > 0 && repeat_ < kMaxLineRepeat && std::memcmp(next_.data(), held_.data(), bytes_per_line_) == 0) {
    ++repeat_;
    return;
  }
  finish();
  held_.swap(next_);
  repeat_ = 1;
}

void PwgLineWriter::add_middle(const std::uint8_t* middle, std::size_t offset, std::size_t length) {
  if (middle_ && (offset != middle_offset_ || length != middle_length_)) put_together();
  const std::uint8_t* held = middle_ ? middle_ : held_.data() + offset;
  if (repeat_ > 0 && repeat_ < kMaxLineRepeat && std::memcmp(middle, held, length) == 0) {
    ++repeat_;
    return;
  }
  finish();
  // Held as its middle, where the caller keeps it until finish(): it is compressed from there.
  if (!fill_.empty()) {
    middle_ = middle;
    middle_offset_ = offset;
    middle_length_ = length;
  } else {
    std::memcpy(held_.data() + offset, middle, length);
  }
  repeat_ = 1;
}

void PwgLineWriter::finish() {
  if (repeat_ == 0) return;
  // The line with its repeat count: what append_pwg_pixels writes for `repeat_` equal lines.
  const std::size_t repeat = std::exchange(repeat_, 0);
  if (bytes_per_pixel_ == 0 || bytes_per_line_ < bytes_per_pixel_) return;
  encoded_[0] = static_cast<std::uint8_t>(repeat - 1);
  const std::uint8_t* end = nullptr;
  if (middle_) {
    const std::size_t n = bytes_per_pixel_, before = middle_offset_ / n, count = middle_length_ / n;
    const std::size_t after = (bytes_per_line_ - middle_offset_ - middle_length_) / n;
    if (middle_offset_ % n == 0 && middle_length_ % n == 0 && count > 0) {
      end = n == 1 ? encode_framed<1>(fill_.data(), before, middle_, count, after, encoded_.data() + 1)
                   : encode_framed<3>(fill_.data(), before, middle_, count, after, encoded_.data() + 1);
    }
    if (end) {
      // Nothing is held now; held_ is read again only once a line is held in it.
      middle_ = nullptr;
    } else {
      put_together();
    }
  }
  if (!end) end = encode_any_line(held_.data(), bytes_per_line_, bytes_per_pixel_, encoded_.data() + 1);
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
