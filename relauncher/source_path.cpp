#include "logger.h"

#include "base/source_root.h"

// The source tree's path is compiled into this file alone (see CMakeLists.txt).
#ifndef ZEMBRIT_RELAUNCHER_SOURCE_ROOT
#define ZEMBRIT_RELAUNCHER_SOURCE_ROOT ""
#endif

namespace zembrit::relauncher {

std::string_view source_path_for_log(std::string_view file) {
  return strip_source_root(file, ZEMBRIT_RELAUNCHER_SOURCE_ROOT);
}

}  // namespace zembrit::relauncher
