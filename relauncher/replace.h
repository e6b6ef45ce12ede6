#pragma once
// Putting a new copy of an application (a file or a folder) in the place of the installed one.

#include <string>

#include "result.h"

namespace zembrit::relauncher {

inline constexpr unsigned kExitWaitSeconds = 5;     // for the running application to end
inline constexpr unsigned kRestartWaitSeconds = 1;  // between the copy and the restart

// Waits for the application to exit, backs the target up beside it, replaces it by `source`
// and starts it again. A new folder is copied beside the target and swapped in only when
// complete, and only once the old one has its backup; every failure says whether the target is
// still the old version or already the new one. A restart that fails fails the replace too.
Result<> replace_application(bool verbose, const std::string& source, const std::string& target);

}  // namespace zembrit::relauncher
