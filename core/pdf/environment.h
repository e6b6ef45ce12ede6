#pragma once
// Environment variables as the PDFium binding reads them: a value counts only when it is valid
// UTF-8 (an empty value counts).

#include <optional>
#include <string>
#include <string_view>

namespace zembrit::pdf {

// The value of `name`, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> unicode_env(const char* name);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace zembrit::pdf
