#pragma once
// Per-user folders. The local application-data folder is $XDG_DATA_HOME, else
// ~/.local/share; nullopt when neither can be worked out.

#include <filesystem>
#include <optional>

namespace zembrit::relauncher {

std::optional<std::filesystem::path> local_app_data_folder();

// The user's home folder ($HOME, else the password database), nullopt when unknown.
std::optional<std::filesystem::path> home_folder();

// Where the relauncher's log files go: <local app data>/Zembrit/logs, else /tmp/zembrit/logs.
std::filesystem::path relauncher_log_folder();

}  // namespace zembrit::relauncher
