#pragma once
// Parsing a TOML document into a table, with failures as values. Internal to this module: only
// its .cpp files include toml++.

#include <string_view>

#include <toml++/toml.h>

#include "base/error.h"

namespace zembrit::app_state::detail {

// "<description> (line L, column C)" on a syntax error, a repeated key or invalid UTF-8.
Result<toml::table> parse_toml(std::string_view text);

// "string", "integer", "boolean", ... for error texts.
std::string_view toml_type_name(const toml::node& node);

}  // namespace zembrit::app_state::detail
