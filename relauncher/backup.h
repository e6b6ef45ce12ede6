#pragma once
// The time-stamped copy of an installed application that a replace takes first:
// "<parent>/<name>_backup_<YYYYmmdd_HHMMSS>" with a description file "backup_info.json".

#include <chrono>
#include <string>

#include "result.h"

namespace zembrit::relauncher {

struct BackupInfo {
  std::string original_path;  // the target exactly as given
  std::string backup_path;
  std::string timestamp;      // the text that ends the backup folder's name
  std::string version = "unknown";
};

// The description as stored: a pretty-printed JSON object, two-space indent, no final newline.
std::string backup_info_json(const BackupInfo& info);

// "%Y%m%d_%H%M%S" of `now` in UTC.
std::string backup_timestamp(std::chrono::system_clock::time_point now);

// Where the backup of `target` goes: beside it, "app" standing in for a missing name (or one
// that is not valid UTF-8) and "/tmp" for a missing parent; a bare name's backup lands in the
// working folder.
std::string backup_folder_for(const std::string& target, const std::string& timestamp);

// Copies `target` (a folder's content, or a single file) into a new backup folder and writes
// its description; returns the backup folder's path. `copied`, when given, tells whether the
// copy was made, which a failure to write the description leaves in place.
Result<std::string> create_backup(const std::string& target, bool* copied = nullptr);

}  // namespace zembrit::relauncher
