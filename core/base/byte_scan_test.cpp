#include "base/byte_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace zembrit::byte_scan {
namespace {

// The word-at-a-time scan finds what a byte loop finds, for every byte value at every position
// and alignment, next to bytes that must not be taken for it (neighbours in value, high bytes).
TEST(ByteScan, FindsTheFirstStopByteAsAByteLoopDoes) {
  const auto word = [](std::uint64_t w) { return any_equal(w, '"') | any_below(w, 0x20) | any_equal(w, 0x7F) | any_high(w); };
  const auto byte = [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '"' || c < 0x20 || c >= 0x7F;
  };
  const std::string filler = "!#ab~ !#01~ !#cd";  // next to '"', 0x20 and 0x7F, none a stop
  for (std::size_t size = 0; size <= 20; ++size) {
    for (int value = 0; value < 256; ++value) {
      for (std::size_t at = 0; at <= size; ++at) {
        std::string text = filler.substr(0, size % filler.size());
        text.resize(size, 'x');
        if (at < size) text[at] = static_cast<char>(value);
        for (std::size_t from = 0; from <= size; from += 3) {
          std::size_t expected = from;
          while (expected < size && !byte(text[expected])) ++expected;
          ASSERT_EQ(find(text, from, word, byte), expected)
              << "size " << size << " byte " << value << " at " << at << " from " << from;
        }
      }
    }
  }
}

TEST(ByteScan, AStopBelowMakesNoFalseStopAbove) {
  // Borrows from a lower byte must not hide or invent the first stop.
  const auto word = [](std::uint64_t w) { return any_equal(w, '<'); };
  const auto byte = [](char c) { return c == '<'; };
  EXPECT_EQ(find(std::string_view("=;=;=;=;=;=;=;<;"), 0, word, byte), 14u);
  EXPECT_EQ(find(std::string_view("\x3d\x3c\x3d\x3d\x3d\x3d\x3d\x3d", 8), 0, word, byte), 1u);
  EXPECT_EQ(find(std::string_view("abcdefgh"), 0, word, byte), 8u);
}

}  // namespace
}  // namespace zembrit::byte_scan
