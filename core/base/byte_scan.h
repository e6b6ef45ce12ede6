#pragma once
// Scans of long texts for the first byte of a set (a document carried in a data: URL is
// megabytes of text that a JSON reader, the URL parser and the log's redaction each walk
// through). 32 bytes a step where the processor has AVX2, else a byte at a time.
//
//   // The first quote, backslash or control byte at or after i:
//   constexpr auto kStringEnd = byte_scan::ByteSet::of([](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; });
//   i = byte_scan::find(text, i, kStringEnd);
//
// A set is described by the two nibbles of its bytes: a byte is in it when the classes of its
// low nibble and of its high nibble meet. Sets whose bytes need more than eight classes (the
// high nibbles with distinct sets of low nibbles) are refused at compile time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zembrit::byte_scan {

struct ByteSet {
  std::array<std::uint8_t, 16> low{};   // per low nibble: the classes that hold it
  std::array<std::uint8_t, 16> high{};  // per high nibble: its class (one bit), or none
  std::array<bool, 256> member{};

  template <class ByteTest>
  static consteval ByteSet of(ByteTest in_set) {
    ByteSet set;
    std::array<std::uint16_t, 8> classes{};  // the low nibbles of each class
    std::size_t count = 0;
    for (unsigned h = 0; h < 16; ++h) {
      std::uint16_t lows = 0;
      for (unsigned l = 0; l < 16; ++l)
        if (in_set(static_cast<unsigned char>(h << 4 | l))) lows = static_cast<std::uint16_t>(lows | 1u << l);
      if (lows == 0) continue;
      std::size_t k = 0;
      while (k < count && classes[k] != lows) ++k;
      if (k == count) {
        if (count == classes.size()) throw "a byte set of more than eight nibble classes";
        classes[count++] = lows;
      }
      set.high[h] = static_cast<std::uint8_t>(1u << k);
    }
    for (std::size_t k = 0; k < count; ++k)
      for (unsigned l = 0; l < 16; ++l)
        if (classes[k] >> l & 1) set.low[l] = static_cast<std::uint8_t>(set.low[l] | 1u << k);
    for (unsigned b = 0; b < 256; ++b) set.member[b] = in_set(static_cast<unsigned char>(b));
    return set;
  }

  bool contains(unsigned char c) const { return member[c]; }
};

// The position of the first byte at or after `from` that is in `set`; the text's size when
// none is (and when `from` is past the end).
std::size_t find(std::string_view text, std::size_t from, const ByteSet& set);

// The same scan a byte at a time (for tests).
std::size_t find_bytewise(std::string_view text, std::size_t from, const ByteSet& set);
// Whether find() takes 32 bytes a step here: the processor has AVX2 (other long-text loops that
// use AVX2 ask this too).
bool find_is_vectorised();

}  // namespace zembrit::byte_scan
