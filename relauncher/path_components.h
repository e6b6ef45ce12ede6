#pragma once
// The last component and the parent of a path as written, read component by component:
// repeated and trailing separators and "." components do not count, so "/opt/app/" has the
// name "app" and the parent "/opt".

#include <optional>
#include <string>

namespace zembrit::relauncher {

// The last component when it is a plain name (not "..", not a root); nullopt otherwise.
std::optional<std::string> last_component(const std::string& path);

// The path without its last component: "" for a bare name, nullopt for a root or "".
std::optional<std::string> parent_of(const std::string& path);

}  // namespace zembrit::relauncher
