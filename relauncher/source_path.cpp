#include "logger.h"

// The source tree's path is compiled into this file alone (see CMakeLists.txt).
#ifndef ZEMBRIT_RELAUNCHER_SOURCE_ROOT
#define ZEMBRIT_RELAUNCHER_SOURCE_ROOT ""
#endif

namespace zembrit::relauncher {

std::string_view source_path_for_log(std::string_view file) {
  constexpr std::string_view root = ZEMBRIT_RELAUNCHER_SOURCE_ROOT;
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return file;
}

}  // namespace zembrit::relauncher
