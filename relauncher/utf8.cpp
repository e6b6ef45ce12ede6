#include "utf8.h"

namespace zembrit::relauncher {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is invalid.
size_t valid_sequence(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto continuation = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (s.size() < 2) return 0;
    const unsigned char b1 = byte(1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 >= 0xA0) return 0;  // surrogates
    return continuation(1) && continuation(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (s.size() < 2) return 0;
    const unsigned char b1 = byte(1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 >= 0x90) return 0;  // above U+10FFFF
    return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// Length of the maximal prefix of an invalid sequence, replaced by one U+FFFD.
size_t invalid_run(std::string_view s) {
  size_t n = 1;
  const unsigned char b0 = static_cast<unsigned char>(s[0]);
  size_t expected = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 1;
  while (n < expected && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80 &&
         valid_sequence(s.substr(0, n + 1)) == 0 && n + 1 < expected) {
    ++n;
  }
  return n;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string result;
  result.reserve(bytes.size());
  while (!bytes.empty()) {
    size_t n = valid_sequence(bytes);
    if (n > 0) {
      result.append(bytes.substr(0, n));
    } else {
      n = invalid_run(bytes);
      result.append(kReplacement);
    }
    bytes.remove_prefix(n);
  }
  return result;
}

}  // namespace zembrit::relauncher
