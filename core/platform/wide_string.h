#pragma once
// UTF-8 <-> UTF-16 for the wide-string spooler and GDI calls.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zembrit::platform {

// UTF-8 to UTF-16; bytes that are not valid UTF-8 become U+FFFD.
std::u16string to_utf16(std::string_view utf8);
// UTF-16 to UTF-8; a lone surrogate fails with "invalid utf-16: lone surrogate found".
Result<std::string> from_utf16(std::u16string_view utf16);

}  // namespace zembrit::platform
