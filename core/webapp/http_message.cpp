/*
 * Looks up request headers by name without regard to ASCII letter case, in arrival order.
 */
#include "webapp/http_message.h"

#include <algorithm>

namespace zembrit::webapp {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Only ASCII letters are folded, and other bytes must match exactly.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// Returns an empty string both when the header is absent and when it is present with an empty
// value, and has_header tells these apart.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return {};
}

bool HttpRequest::has_header(std::string_view name) const {
  return std::ranges::any_of(headers, [&](const auto& field) { return iequals(field.first, name); });
}

}  // namespace zembrit::webapp
