#pragma once
// Debug texts of the records as log lines embed them. Any type with a `fmt_debug(value, out)`
// overload in namespace zembrit formats through fmt with "{}":
//
//   log::debug(kTarget, "Created job: {}", job);   // Created job: PrintJob { id: 0, ... }
//   std::string text = zembrit::debug_string(options);

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zembrit {

template <class T>
concept DebugFormattable = requires(const T& value, std::string& out) { fmt_debug(value, out); };

template <DebugFormattable T>
std::string debug_string(const T& value) {
  std::string out;
  fmt_debug(value, out);
  return out;
}

// Helpers for writing debug texts: a quoted, escaped text ("a\"b"), Some(..)/None.
void debug_quoted(std::string_view text, std::string& out);

}  // namespace zembrit

template <zembrit::DebugFormattable T>
struct fmt::formatter<T> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const T& value, format_context& ctx) const {
    std::string out;
    fmt_debug(value, out);
    return std::copy(out.begin(), out.end(), ctx.out());
  }
};
