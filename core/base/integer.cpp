/*
 * Parses a signed 64-bit decimal strictly: the sign is taken by hand, the digits are checked,
 * from_chars reads the magnitude unsigned, and the sign's own limit bounds it.
 */
#include "base/integer.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace zembrit {

std::expected<std::int64_t, std::string> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // from_chars alone would accept a leading part, so checking every character first rejects "12a"
  // and a lone "-".
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected("invalid digit found in string");
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  (void)ptr;
  // The negative limit is 2^63, one more than the largest positive value 9223372036854775807.
  const std::uint64_t limit = negative ? (std::uint64_t{1} << 63)
                                       : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (ec != std::errc() || magnitude > limit)
    return std::unexpected(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  // 2^63 cannot be negated as int64_t, so "-9223372036854775808" maps straight to min.
  if (negative) return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                             : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace zembrit
