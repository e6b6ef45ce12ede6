#pragma once
// Guards of a replace: folders whose removal would wreck the system or the user's files are
// never a target, and source and target must not lie inside one another (removing the target
// would remove the source, or the copy would copy into itself).

#include <string>

#include "result.h"

namespace zembrit::relauncher {

// Fails for "/", a top-level folder ("/usr", "/home", ...), a standard second-level system
// folder ("/usr/bin", "/var/lib", ...), the home folder or any folder holding it. The path is
// judged as written (made absolute) and with its links resolved.
Result<> check_target_allowed(const std::string& target);

// Fails when one of the two paths equals or lies inside the other.
Result<> check_paths_apart(const std::string& source, const std::string& target);

}  // namespace zembrit::relauncher
