#pragma once
// Per-user folders. The roaming application-data folder is $XDG_CONFIG_HOME, else ~/.config;
// nullopt when neither can be worked out.

#include <filesystem>
#include <optional>

namespace zembrit::relauncher {

std::optional<std::filesystem::path> roaming_app_data_folder();

// The user's home folder ($HOME, else the password database), nullopt when unknown.
std::optional<std::filesystem::path> home_folder();

// Where the relauncher's log files go: <roaming app data>/Zembrit/logs, else /tmp/zembrit/logs.
std::filesystem::path relauncher_log_folder();

}  // namespace zembrit::relauncher
