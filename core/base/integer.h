#pragma once
// Decimal integer texts read strictly: an optional "+" or "-", then one or more ASCII digits and
// nothing else. Failures carry the wording users of the program see ("invalid digit found in
// string", ...).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zembrit {

std::expected<std::int64_t, std::string> parse_i64(std::string_view text);

}  // namespace zembrit
