#include "tests/support/temp_dir.h"

#include <cstdlib>

// The source tree's path is compiled into this file alone: a clone of the tree at another path
// then recompiles only it, and takes every other file of the support library from the compiler
// cache.
namespace zembrit::testing {

std::filesystem::path source_dir() {
  const char* dir = std::getenv("ZEMBRIT_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path(ZEMBRIT_TREE);
}

}  // namespace zembrit::testing
