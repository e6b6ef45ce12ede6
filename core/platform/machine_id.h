#pragma once
// The machine's identifier (the registry's MachineGuid on Windows): the text of
// /etc/machine-id (or /var/lib/dbus/machine-id), without the line break.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace zembrit::platform {

inline constexpr const char* kMachineIdFile = "/etc/machine-id";
inline constexpr const char* kDbusMachineIdFile = "/var/lib/dbus/machine-id";

Result<std::string> machine_id();
// The same rules for one file (tests).
Result<std::string> read_machine_id(const std::filesystem::path& file);

}  // namespace zembrit::platform
