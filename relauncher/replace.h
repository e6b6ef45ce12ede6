#pragma once
// Putting a new copy of an application (a file or a folder) in the place of the installed one.

#include <string>

#include "result.h"

namespace zembrit::relauncher {

inline constexpr unsigned kExitWaitSeconds = 5;     // for the running application to end
inline constexpr unsigned kRestartWaitSeconds = 1;  // between the copy and the restart

// Waits for the application to exit, backs the target up beside it, replaces it by `source`
// and starts it again. The old folder is only removed once its backup has been made.
Result<> replace_application(bool verbose, const std::string& source, const std::string& target);

}  // namespace zembrit::relauncher
