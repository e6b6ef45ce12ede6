/*
 * Writes a signed nanosecond count in the largest of s, ms, µs and ns that is at least one. It
 * splits the magnitude into whole units and a remainder, trims the remainder's trailing zeros, and
 * puts the sign back in front.
 */
#include "base/duration.h"

#include <cstdint>

#include <fmt/format.h>

namespace zembrit {
namespace {

// `whole` units and `fraction` parts of `scale` (a power of ten), trailing zeros dropped.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, std::uint64_t scale, const char* unit) {
  std::string out = fmt::format("{}", whole);
  if (fraction != 0) {
    int digits = 0;
    // The digit count is the number of zeros in the scale: 1'000'000 gives 6. The padding keeps
    // leading zeros, so 250'700'000 ns becomes 250 and "700000", then "250.7ms".
    for (std::uint64_t s = scale; s > 1; s /= 10) ++digits;
    std::string frac = fmt::format("{:0{}}", fraction, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + unit;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds duration) {
  const bool negative = duration.count() < 0;
  // Adding one before negating and again after keeps the smallest int64 from overflowing; its
  // magnitude 2^63 fits in uint64.
  const std::uint64_t ns = negative ? static_cast<std::uint64_t>(-(duration.count() + 1)) + 1
                                    : static_cast<std::uint64_t>(duration.count());
  std::string text;
  if (ns >= 1'000'000'000) {
    text = with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  } else if (ns >= 1'000'000) {
    text = with_fraction(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  } else if (ns >= 1'000) {
    text = with_fraction(ns / 1'000, ns % 1'000, 1'000, "\u00b5s");
  } else {
    text = fmt::format("{}ns", ns);
  }
  return negative ? "-" + text : text;
}

std::string elapsed_text(std::chrono::steady_clock::time_point start) {
  return duration_text(std::chrono::steady_clock::now() - start);
}

}  // namespace zembrit
