#pragma once
// UTF-8 decoding, validation and encoding shared by every module.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zembrit::utf8 {

// Decodes one sequence at `i` and moves past it; a malformed sequence (overlong form, surrogate,
// code point above U+10FFFF, truncated) gives nothing and moves past one byte.
std::optional<char32_t> decode(std::string_view s, std::size_t& i);

// Whether all of `s` is well-formed UTF-8.
bool valid(std::string_view s);

// Appends the UTF-8 form of a code point.
void append(std::string& out, char32_t cp);

// `bytes` read as UTF-8, each invalid sequence (the longest prefix of one that could still have
// become valid) replaced by one U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace zembrit::utf8
