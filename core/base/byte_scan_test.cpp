#include "base/byte_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zembrit::byte_scan {
namespace {

constexpr bool stop(unsigned char c) { return c == '"' || c < 0x20 || c >= 0x7F; }
constexpr ByteSet kStops = ByteSet::of(stop);

// The sets the code scans for, and one of the largest a set may be (eight classes).
constexpr auto kUrlEnd = [](unsigned char c) {
  return c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
};
constexpr auto kEightClasses = [](unsigned char c) { return (c & 0x0f) <= (c >> 4) % 8; };
constexpr auto kNone = [](unsigned char) { return false; };
constexpr auto kAll = [](unsigned char) { return true; };

template <class Test>
void expect_nibbles_describe(const ByteSet& set, Test in_set, const char* name) {
  for (int b = 0; b < 256; ++b) {
    const bool by_nibbles = (set.low[b & 15] & set.high[b >> 4]) != 0;
    EXPECT_EQ(by_nibbles, in_set(static_cast<unsigned char>(b))) << name << " byte " << b;
    EXPECT_EQ(set.contains(static_cast<unsigned char>(b)), in_set(static_cast<unsigned char>(b))) << name << " byte " << b;
  }
}

TEST(ByteScan, TheNibbleClassesOfASetHoldExactlyItsBytes) {
  expect_nibbles_describe(kStops, stop, "stops");
  expect_nibbles_describe(ByteSet::of(kUrlEnd), kUrlEnd, "url end");
  expect_nibbles_describe(ByteSet::of(kEightClasses), kEightClasses, "eight classes");
  expect_nibbles_describe(ByteSet::of(kNone), kNone, "none");
  expect_nibbles_describe(ByteSet::of(kAll), kAll, "all");
}

// Both scans find what a byte loop finds, for every byte value at every position and alignment,
// next to bytes that must not be taken for it (neighbours in value, high bytes), in texts short
// and long enough for the 32- and 64-byte steps and their tails.
TEST(ByteScan, FindsTheFirstStopByteAsAByteLoopDoes) {
  const std::string filler = "!#ab~ !#01~ !#cd";  // next to '"', 0x20 and 0x7F, none a stop
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= 20; ++size) sizes.push_back(size);
  for (std::size_t size : {31, 32, 33, 63, 64, 65, 95, 96, 97, 130}) sizes.push_back(size);
  for (std::size_t size : sizes) {
    for (int value = 0; value < 256; ++value) {
      for (std::size_t at = 0; at <= size; ++at) {
        std::string text;
        while (text.size() < size) text += filler;
        text.resize(size);
        if (at < size) text[at] = static_cast<char>(value);
        for (std::size_t from = 0; from <= size + 1; from += size > 20 ? 7 : 3) {
          std::size_t expected = std::min(from, size);
          while (expected < size && !stop(static_cast<unsigned char>(text[expected]))) ++expected;
          ASSERT_EQ(find(text, from, kStops), expected)
              << "size " << size << " byte " << value << " at " << at << " from " << from;
          ASSERT_EQ(find_bytewise(text, from, kStops), expected)
              << "size " << size << " byte " << value << " at " << at << " from " << from;
        }
      }
    }
  }
}

TEST(ByteScan, AStopBelowMakesNoFalseStopAbove) {
  // A stop next to bytes just below and above it in value, and two stops in one step.
  constexpr ByteSet lt = ByteSet::of([](unsigned char c) { return c == '<'; });
  for (auto scan : {find, find_bytewise}) {
    EXPECT_EQ(scan(std::string_view("=;=;=;=;=;=;=;<;"), 0, lt), 14u);
    EXPECT_EQ(scan(std::string_view("\x3d\x3c\x3d\x3d\x3d\x3d\x3d\x3d", 8), 0, lt), 1u);
    EXPECT_EQ(scan(std::string_view("abcdefgh"), 0, lt), 8u);
    EXPECT_EQ(scan(std::string(40, ';') + "<" + std::string(30, ';') + "<", 0, lt), 40u);
    EXPECT_EQ(scan(std::string(40, ';') + "<" + std::string(30, ';') + "<", 41, lt), 71u);
  }
}

#if defined(__x86_64__)
TEST(ByteScan, TakesThirtyTwoBytesAStepWhereTheProcessorCan) {
  // What keeps megabyte texts cheap, and what the test above covers: say when it is off.
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here";
  EXPECT_TRUE(find_is_vectorised());
}
#endif

}  // namespace
}  // namespace zembrit::byte_scan
