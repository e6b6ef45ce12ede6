#pragma once
// Removing leftover update files: the regular files directly inside a folder whose names match
// a pattern ("zembrit_*": names beginning with "zembrit_"; no "*": that exact name).

#include <string>
#include <string_view>

#include "result.h"

namespace zembrit::relauncher {

// Trailing "*" make the rest a prefix ("" matches every name); other "*" are plain characters.
// Without "*" the name must equal the pattern. Bytes are compared, so case counts.
bool name_matches(std::string_view name, std::string_view pattern);

// Deletes the matching regular files (a link leading to a regular file is removed itself)
// directly inside `temp_dir`; folders and other entries stay. A missing folder is no failure.
Result<> cleanup(const std::string& temp_dir, const std::string& pattern, bool verbose);

}  // namespace zembrit::relauncher
