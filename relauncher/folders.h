#pragma once
// Per-user folders. The roaming application-data folder is $XDG_CONFIG_HOME, else ~/.config;
// nullopt when neither can be worked out.

#include <filesystem>
#include <optional>

#include "result.h"

namespace zembrit::relauncher {

std::optional<std::filesystem::path> roaming_app_data_folder();

// The user's home folder ($HOME, else the password database), nullopt when unknown.
std::optional<std::filesystem::path> home_folder();

// Where the relauncher's log files go: <roaming app data>/Zembrit/logs, else the fallback.
std::filesystem::path relauncher_log_folder();

// The log folder of a user whose folders are unknown: <temp>/zembrit-<uid>/logs, a folder of this
// user's own in the shared temporary folder.
std::filesystem::path fallback_log_folder(const std::filesystem::path& temp = "/tmp");

// Makes the log folder (mode 0700). The fallback's per-user folder is made too, and refused
// unless it is a real folder (no link) owned by this user with mode 0700: another user may have
// planted it. Errors are OS texts ("Not a directory (os error 20)") or say why it was refused.
Result<> prepare_log_folder(const std::filesystem::path& folder, const std::filesystem::path& temp = "/tmp");

}  // namespace zembrit::relauncher
