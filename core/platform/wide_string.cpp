/*
 * Converts between UTF-8 and UTF-16. Malformed UTF-8 becomes U+FFFD, while malformed UTF-16 makes
 * from_utf16 fail.
 */
#include "platform/wide_string.h"

#include "base/utf8.h"

namespace zembrit::platform {

std::u16string to_utf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    auto b0 = static_cast<unsigned char>(in[i]);
    char32_t cp = 0xFFFD;
    size_t len = 1;
    auto cont = [&](size_t k) {
      return i + k < in.size() && (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    };
    auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(in[i + k]) & 0x3F); };
    // Lead bytes below 0xC2 exclude overlong two-byte forms. The value checks below reject
    // overlong three- and four-byte forms, surrogates and anything above 0x10FFFF. On any failure
    // len stays 1, so only the lead byte becomes U+FFFD and decoding resumes at the next byte.
    if (b0 < 0x80) {
      cp = b0;
    } else if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
      cp = ((b0 & 0x1F) << 6) | byte(1);
      len = 2;
    } else if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
      char32_t v = ((b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        len = 3;
      }
    } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
      char32_t v = ((b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        len = 4;
      }
    }
    // Splits into a surrogate pair. For U+1F600, 0xF600 gives 0xD800+0x3D = 0xD83D and
    // 0xDC00+0x200 = 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

Result<std::string> from_utf16(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t u = in[i];
    // A high surrogate must be followed by a low one, and a low surrogate on its own fails too.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
        return fail("invalid utf-16: lone surrogate found");
      }
      u = 0x10000 + ((u - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return fail("invalid utf-16: lone surrogate found");
    }
    utf8::append(out, u);
  }
  return out;
}

}  // namespace zembrit::platform
