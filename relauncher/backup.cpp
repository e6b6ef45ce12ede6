#include "backup.h"

#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "file_ops.h"
#include "path_components.h"
#include "rsync.h"
#include "base/utf8.h"

namespace zembrit::relauncher {

std::string backup_info_json(const BackupInfo& info) {
  nlohmann::ordered_json object;
  object["original_path"] = info.original_path;
  object["backup_path"] = info.backup_path;
  object["timestamp"] = info.timestamp;
  object["version"] = info.version;
  // Paths that are not valid UTF-8 are written with U+FFFD rather than failing the backup.
  return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string backup_timestamp(std::chrono::system_clock::time_point now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm t{};
  gmtime_r(&seconds, &t);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
}

std::string backup_folder_for(const std::string& target, const std::string& timestamp) {
  // A last component that is not valid UTF-8 has no text form: "app" stands in for it too.
  std::string stem = last_component(target).value_or("app");
  if (utf8::lossy(stem) != stem) stem = "app";
  const std::string name = stem + "_backup_" + timestamp;
  const std::optional<std::string> parent = parent_of(target);
  if (!parent) return (std::filesystem::path("/tmp") / name).string();
  if (parent->empty()) return name;
  return (std::filesystem::path(*parent) / name).string();
}

Result<std::string> create_backup(const std::string& target, bool* copied) {
  if (copied != nullptr) *copied = false;
  const std::string timestamp = backup_timestamp(std::chrono::system_clock::now());
  const std::string backup = backup_folder_for(target, timestamp);

  // A folder's content is mirrored into the backup folder; a single file is copied into it.
  // A link to a file is resolved first: the tool would copy the link itself, and the replace
  // then overwrites the file it leads to.
  std::error_code ec;
  const bool is_folder = std::filesystem::is_directory(target, ec);
  std::string from = absolute_text(target);
  if (is_folder) {
    from += "/";
  } else if (std::filesystem::is_symlink(target, ec)) {
    const std::filesystem::path resolved = std::filesystem::canonical(target, ec);
    if (!ec) from = resolved.string();
  }
  const std::string to = is_folder ? absolute_text(backup) : absolute_text(backup) + "/";
  auto run = run_rsync(from, to);
  if (!run) return fail(run.error());
  if (!run->success()) {
    // A backup that did not fit (or could not read everything) is no backup: nothing of it stays.
    std::error_code ignored;
    std::filesystem::remove_all(backup, ignored);
    return fail("创建备份失败: " + rsync_error_text(*run));
  }
  if (copied != nullptr) *copied = true;

  const BackupInfo info{target, backup, timestamp};
  const std::string description = (std::filesystem::path(backup) / "backup_info.json").string();
  if (auto written = write_whole_file(description, backup_info_json(info)); !written) {
    return fail(written.error());
  }
  return backup;
}

}  // namespace zembrit::relauncher
