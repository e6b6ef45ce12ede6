#pragma once
// The per-user folder layout of the engine, and the fallback on the working directory.

#include <filesystem>
#include <optional>

namespace zembrit {

struct FolderLayout {
  std::filesystem::path app_dir;         // holds the database; the PDFium app directory
  std::filesystem::path data_dir;        // parent of logs, blobs and scripts (per-user layout)
  std::filesystem::path preference_dir;  // preferences and token files
  std::filesystem::path logs_dir;
  std::filesystem::path blobs_dir;
  std::filesystem::path scripts_dir;
  std::filesystem::path db_path;  // app_dir / "zembrit.db"

  bool operator==(const FolderLayout&) const = default;
};

// Everything directly in or below the working directory: app_dir is the directory itself,
// then "data", "preference", "logs", "blobs", "scripts".
FolderLayout fallback_layout(const std::filesystem::path& working_dir);

// Under roaming/zembrit/Desktop: "config" (app and preference folder) and "data" with "logs",
// "blobs" and "scripts" inside.
FolderLayout per_user_layout(const std::filesystem::path& roaming_dir);

// The per-user layout when both known folders are available, else the fallback.
FolderLayout choose_layout(const std::filesystem::path& working_dir,
                           const std::optional<std::filesystem::path>& roaming_dir,
                           const std::optional<std::filesystem::path>& local_dir);

}  // namespace zembrit
