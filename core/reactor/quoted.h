#pragma once
// Paths in log lines in quoted, escaped form ("C:\\dir" style: quotes and backslashes escaped).

#include <filesystem>
#include <string>

#include "types/debug.h"

namespace zembrit::reactor {

inline std::string quoted(const std::filesystem::path& path) {
  std::string out;
  debug_quoted(path.string(), out);
  return out;
}

}  // namespace zembrit::reactor
