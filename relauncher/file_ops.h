#pragma once
// File-system steps of a replace, with the system's error texts.

#include <string>

#include "result.h"

namespace zembrit::relauncher {

// Creates or truncates `path` and writes `text` into it.
Result<> write_whole_file(const std::string& path, const std::string& text);

// Puts a copy of the file `source` (content and permissions) at `target`, overwriting a file
// there. The copy is written beside the target first and then renamed over it, so a failed copy
// leaves the old file untouched and a still-running program file can be replaced. A target that
// is a link is resolved and the file it leads to is replaced.
Result<> copy_file_over(const std::string& source, const std::string& target);

// Removes the folder `target` with everything below it; a target that is not a folder
// (and not a link, which is removed itself) is refused with "Not a directory".
Result<> remove_folder(const std::string& target);

// Creates `folder` and every missing ancestor ("" does nothing).
Result<> create_folders(const std::string& folder);

}  // namespace zembrit::relauncher
