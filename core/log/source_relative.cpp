#include "log/line_format.h"

// The source tree's path is compiled into this file alone (see CMakeLists.txt).
#ifndef ZEMBRIT_SOURCE_ROOT
#define ZEMBRIT_SOURCE_ROOT ""
#endif

namespace zembrit::log {

std::string_view source_relative(std::string_view file) {
  constexpr std::string_view root = ZEMBRIT_SOURCE_ROOT;
  if (!root.empty() && file.starts_with(root)) {
    file.remove_prefix(root.size());
    while (file.starts_with('/')) file.remove_prefix(1);
  }
  return file;
}

}  // namespace zembrit::log
