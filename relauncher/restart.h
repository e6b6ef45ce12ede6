#pragma once
// Starting an application again after an optional wait.

#include <cstdint>
#include <string>

#include "result.h"

namespace zembrit::relauncher {

// Waits `wait_time` seconds (none for 0), starts `app_path` (a folder: its program file, see
// program_of) as a detached process with no arguments and returns without waiting for it.
Result<> restart_application(bool verbose, const std::string& app_path, std::uint64_t wait_time);

}  // namespace zembrit::relauncher
