#include "app_state/toml_read.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace zembrit::app_state::detail {

namespace {

// Dotted keys and table headers ("[a.b.c]", "a.b.c = 1") nest tables one level per dot, and
// toml++ bounds only arrays and inline tables: a header of 100,000 parts ends the process while
// it is parsed. The files read here hold flat keys and no floating-point values, so every dot
// outside strings and comments counts as one level. Where this scan and the parser could differ,
// the scan counts the dot: it never takes for string what the parser reads as keys.
constexpr std::size_t kMaxDots = 512;

// The index just past the string that opens at text[i] (a quote), as TOML reads it; npos when it
// is not closed. A single-line string ends at its line's end at the latest (the parser stops
// there with an error); in a multi-line string one or two quotes just before the closing three
// are content, so a run of three or more quotes closes it whole.
std::size_t string_end(std::string_view text, std::size_t i) {
  const char quote = text[i];
  const bool basic = quote == '"';
  const bool multi_line = text.substr(i, 3) == (basic ? std::string_view("\"\"\"") : std::string_view("'''"));
  std::size_t at = i + (multi_line ? 3 : 1);
  while (at < text.size()) {
    const char c = text[at];
    if (basic && c == '\\') {
      at += 2;  // an escape: the next character is part of it
    } else if (c == quote) {
      if (!multi_line) return at + 1;
      std::size_t run = 0;
      while (at + run < text.size() && text[at + run] == quote) ++run;
      if (run >= 3) return at + run;
      at += run;
    } else if (c == '\n' && !multi_line) {
      return at;
    } else {
      ++at;
    }
  }
  return std::string_view::npos;
}

std::size_t dots_outside_strings(std::string_view text) {
  std::size_t dots = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '#') {
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (c == '"' || c == '\'') {
      i = string_end(text, i);
      if (i == std::string_view::npos) break;  // not closed: the parser reports it
      continue;
    } else if (c == '.') {
      ++dots;
    }
    ++i;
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
