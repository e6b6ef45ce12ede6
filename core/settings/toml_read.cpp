/*
 * Parses TOML text into a table, refusing text that is not valid UTF-8 and turning a parse error
 * into a failure that gives its line and column; also names a node's type in words.
 */
#include "settings/toml_read.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace zembrit::app_state::detail {

Result<toml::table> parse_toml(std::string_view text) {
  // The UTF-8 check runs before the parser, so such text fails with this message instead of a
  // parse error.
  if (!utf8::valid(text)) return fail("stream did not contain valid UTF-8");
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
    // Any other node type, such as an empty node, is reported as "nothing".
    default: return "nothing";
  }
}

}  // namespace zembrit::app_state::detail
