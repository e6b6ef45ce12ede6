/*
 * Reads environment variables, and keeps a value only when it is set and is valid UTF-8.
 */
#include "pdf/environment.h"

#include <cstdlib>

#include "base/utf8.h"

namespace zembrit::pdf {

bool is_valid_utf8(std::string_view text) { return utf8::valid(text); }

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace zembrit::pdf
