#include "base/json_depth.h"

#include "base/byte_scan.h"

namespace zembrit::json_depth {
namespace {

// Past the bytes of a string from `from` on that are neither a quote nor a backslash.
constexpr auto kQuoteOrBackslash = byte_scan::ByteSet::of([](unsigned char c) { return c == '"' || c == '\\'; });
std::size_t skip_plain(std::string_view text, std::size_t from) { return byte_scan::find(text, from, kQuoteOrBackslash); }

}  // namespace

std::optional<std::size_t> too_deep_at(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* p = begin; p != end; ++p) {
    switch (*p) {
      case '"':
        // Skip the string: up to the first quote that no backslash escapes.
        for (++p; p != end && *p != '"'; ++p) {
          if (*p == '\\' && ++p == end) return std::nullopt;
          p = begin + skip_plain(text, static_cast<std::size_t>(p - begin) + 1) - 1;
        }
        if (p == end) return std::nullopt;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return static_cast<std::size_t>(p - begin);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

Result<> check(std::string_view text) {
  if (auto at = too_deep_at(text)) return failf("JSON nests deeper than {} levels (at byte {})", kMaxDepth, *at);
  return {};
}

}  // namespace zembrit::json_depth
