#pragma once
// Source file names as log lines show them: relative to the source tree.

#include <string_view>

namespace zembrit {

// `file` without the leading `root` (and the slashes after it); unchanged when `root` is empty
// or does not lead it.
std::string_view strip_source_root(std::string_view file, std::string_view root);

}  // namespace zembrit
