#include "app_state/toml_read.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace zembrit::app_state::detail {

namespace {

// Dotted keys and table headers ("[a.b.c]", "a.b.c = 1") nest tables one level per dot, and
// toml++ bounds only arrays and inline tables: a header of 100,000 parts ends the process while
// it is parsed. The files read here hold flat keys and no floating-point values, so every dot
// outside strings and comments counts as one level.
constexpr std::size_t kMaxDots = 512;

std::size_t dots_outside_strings(std::string_view text) {
  std::size_t dots = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '#') {
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (c == '"' || c == '\'') {
      const std::string_view triple = c == '"' ? "\"\"\"" : "'''";
      const std::string_view end = text.substr(i).starts_with(triple) ? triple : triple.substr(0, 1);
      std::size_t at = i + end.size();
      for (;;) {
        at = text.find(end, at);
        if (at == std::string_view::npos) return dots;  // unterminated: the parser reports it
        // A basic string's quote may be escaped; a literal string has no escapes.
        std::size_t backslashes = 0;
        while (c == '"' && at > i + end.size() + backslashes && text[at - 1 - backslashes] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
        ++at;
      }
      i = at + end.size() - 1;
    } else if (c == '.') {
      ++dots;
    }
  }
  return dots;
}

}  // namespace

Result<toml::table> parse_toml(std::string_view text) {
  if (!utf8::valid(text)) return fail("stream did not contain valid UTF-8");
  if (dots_outside_strings(text) > kMaxDots)
    return failf("keys nest deeper than {} levels (more than {} dots outside strings)", kMaxDots, kMaxDots);
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return failf("{} (line {}, column {})", e.description(), where.line, where.column);
  }
}

std::string_view toml_type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "nothing";
  }
}

}  // namespace zembrit::app_state::detail
