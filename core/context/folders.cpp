/*
 * Maps the engine's folders to paths. choose_layout takes the per-user layout, rooted at
 * roaming/zembrit/Desktop, only when both known folders are present; otherwise everything goes in
 * or under the working directory. The local folder only takes part in that choice, and no path is
 * built from it.
 */
#include "context/folders.h"

namespace zembrit {

FolderLayout fallback_layout(const std::filesystem::path& cwd) {
  return FolderLayout{cwd,         cwd / "data",    cwd / "preference", cwd / "logs",
                      cwd / "blobs", cwd / "scripts", cwd / "zembrit.db"};
}

// App and preference folders are the same config folder, which also holds the database.
FolderLayout per_user_layout(const std::filesystem::path& roaming_dir) {
  const auto project = roaming_dir / "zembrit" / "Desktop";
  const auto config = project / "config";
  const auto data = project / "data";
  return FolderLayout{config, data, config, data / "logs", data / "blobs", data / "scripts",
                      config / "zembrit.db"};
}

FolderLayout choose_layout(const std::filesystem::path& working_dir,
                           const std::optional<std::filesystem::path>& roaming_dir,
                           const std::optional<std::filesystem::path>& local_dir) {
  if (roaming_dir && local_dir) return per_user_layout(*roaming_dir);
  return fallback_layout(working_dir);
}

}  // namespace zembrit
