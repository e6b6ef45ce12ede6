/*
 * Decodes, checks and encodes UTF-8. decode reads one code point from its lead byte and rejects
 * overlong, surrogate, out-of-range and truncated forms. valid runs decode on each non-ASCII byte
 * it reaches. append writes the shortest form of a code point. lossy works on the raw bytes: it
 * copies each well-formed sequence and puts one U+FFFD in place of each bad one.
 */
#include "base/utf8.h"

#include "base/byte_scan.h"

#include <cstdint>

namespace zembrit::utf8 {
namespace {

constexpr auto kNonAscii = byte_scan::ByteSet::of([](unsigned char c) { return c >= 0x80; });

}  // namespace

std::optional<char32_t> decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte sets the length, the payload bits and the smallest code point that length may
  // carry. For example, C3 A9 gives cp 3, then (3 << 6) | 0x29 = U+00E9.
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  // This check comes before the continuation bytes are read, so "\xE2\x82" at the end fails here
  // and only one byte is skipped.
  if (i + len > s.size()) {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // An overlong C0 AF decodes to 0x2F, which is below the two-byte minimum 0x80, so it fails.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

bool valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII in long steps (a data: URL is megabytes of it); anything else decoded.
    i = byte_scan::find(s, i, kNonAscii);
    if (i >= s.size()) break;
    if (!decode(s, i)) return false;
  }
  return true;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += s[i++];
      continue;
    }
    int need = 0;
    // These bounds hold for the second byte only. E0 needs A0 and up (no overlong form), ED allows
    // at most 9F (no surrogates), F0 starts at 90 and F4 allows at most 8F (nothing above
    // U+10FFFF). Later bytes use 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < s.size()) {
      auto n = static_cast<unsigned char>(s[j]);
      if (n < lo || n > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    // A truncated sequence gives one U+FFFD and resumes at the byte that broke it, so E2 82 'x'
    // becomes U+FFFD then 'x'.
    if (got == need) out.append(s.substr(i, j - i));
    else out += kReplacement;
    i = j;
  }
  return out;
}

}  // namespace zembrit::utf8
