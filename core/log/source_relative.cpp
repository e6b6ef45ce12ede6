#include "log/line_format.h"

#include "base/source_root.h"

// The source tree's path is compiled into this file alone (see CMakeLists.txt).
#ifndef ZEMBRIT_SOURCE_ROOT
#define ZEMBRIT_SOURCE_ROOT ""
#endif

namespace zembrit::log {

std::string_view source_relative(std::string_view file) {
  return strip_source_root(file, ZEMBRIT_SOURCE_ROOT);
}

}  // namespace zembrit::log
