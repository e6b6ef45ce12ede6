#pragma once
// Decimal integer texts: read strictly (an optional "+" or "-", then one or more ASCII digits and
// nothing else; failures carry the wording users of the program see, "invalid digit found in
// string", ...), and written straight onto a text (the log's and the web server's hot paths).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zembrit {

std::expected<std::int64_t, std::string> parse_i64(std::string_view text);

// Appends `value` in decimal, padded with leading zeros to at least `min_digits` (at most 20).
inline void append_decimal(std::string& out, std::uint64_t value, int min_digits = 1) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (; n < min_digits && n < 20; ++n) digits[n] = '0';
  while (n > 0) out += digits[--n];
}

}  // namespace zembrit
