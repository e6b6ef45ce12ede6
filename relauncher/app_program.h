#pragma once
// The program file that starts an application given as a file or as a folder.

#include <string>

#include "result.h"

namespace zembrit::relauncher {

// `app_path` itself unless it is a folder. For a folder, the executable file directly inside it
// named like the folder (with or without its extension), else one named "zembrit", else the only
// executable file at its top level; fails when none of these is there.
Result<std::string> program_of(const std::string& app_path);

}  // namespace zembrit::relauncher
