#pragma once
// Scans of long texts eight bytes at a time (a document carried in a data: URL is megabytes of
// text that a JSON reader, the URL parser and the log's redaction each walk through).
//
//   // The first quote, backslash or control byte at or after i:
//   i = byte_scan::find(text, i,
//                       [](std::uint64_t w) { return byte_scan::any_equal(w, '"') | byte_scan::any_below(w, 0x20); },
//                       [](char c) { return c == '"' || static_cast<unsigned char>(c) < 0x20; });
//
// The word test must be true exactly when one of the eight bytes passes the byte test.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zembrit::byte_scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

inline std::uint64_t load(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Non-zero when a byte of `word` equals `byte`.
inline std::uint64_t any_equal(std::uint64_t word, unsigned char byte) {
  const std::uint64_t x = word ^ (kOnes * byte);
  return (x - kOnes) & ~x & kHighs;
}

// Non-zero when a byte of `word` is below `bound` (at most 0x80).
inline std::uint64_t any_below(std::uint64_t word, unsigned char bound) {
  return (word - kOnes * bound) & ~word & kHighs;
}

// Non-zero when a byte of `word` is 0x80 or above.
inline std::uint64_t any_high(std::uint64_t word) { return word & kHighs; }

// The position of the first byte at or after `from` that passes `stops`; the text's size when
// none does.
template <class WordTest, class ByteTest>
std::size_t find(std::string_view text, std::size_t from, WordTest any_stops, ByteTest stops) {
  const std::size_t size = text.size();
  std::size_t i = from;
  while (i < size) {
    while (i + 8 <= size && !any_stops(load(text.data() + i))) i += 8;
    const std::size_t word_end = i + 8 < size ? i + 8 : size;
    for (; i < word_end; ++i)
      if (stops(text[i])) return i;
  }
  return size;
}

}  // namespace zembrit::byte_scan
