#pragma once
// The nesting bound of every JSON text that comes from outside (cloud frames, HTTP bodies, the
// update manifest, files, values handed from scripts). The JSON library copies, compares and
// writes values recursively, one stack frame per level: a text of 100,000 nested arrays would
// end the process. Every entry point checks the text first, before any parse:
//
//   if (auto deep = json_depth::check(text); !deep) return deep.error();   // refused, nothing parsed
//
// The check is one pass over the bytes that counts the open arrays and objects outside strings.
// It agrees with a JSON parser on every well-formed text; on malformed text the parser itself
// fails, at the latest where the two would part.

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace zembrit::json_depth {

// Arrays and objects nest at most this deep; the records read here nest four levels at most.
inline constexpr std::size_t kMaxDepth = 512;

// The byte offset of the "[" or "{" that opens level max_depth + 1; none when the text stays
// within max_depth.
std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t max_depth = kMaxDepth);

// "JSON nests deeper than 512 levels (at byte N)" when the text goes beyond kMaxDepth.
Result<> check(std::string_view text);

}  // namespace zembrit::json_depth
