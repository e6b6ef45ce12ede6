/*
 * Cuts a leading root off a file path, and then every slash directly after it.
 */
#include "base/source_root.h"

namespace zembrit {

std::string_view strip_source_root(std::string_view file, std::string_view root) {
  if (root.empty() || !file.starts_with(root)) return file;
  file.remove_prefix(root.size());
  while (file.starts_with('/')) file.remove_prefix(1);
  return file;
}

}  // namespace zembrit
