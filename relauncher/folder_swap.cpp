/*
 * Makes, clears and swaps in hidden staging folders beside a target folder. make_staging_folder
 * and remove_leftover_staging build the same name prefix from the target, so a later run finds
 * what an interrupted one left. swap_into_place renames a filled staging folder over the target:
 * an atomic exchange first, two renames otherwise.
 */
#include "folder_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "os_error.h"
#include "path_components.h"

namespace fs = std::filesystem;

namespace zembrit::relauncher {
namespace {

constexpr const char* kStagingMark = ".zembrit-new-";

fs::path folder_of(const std::string& target) {
  // A nullopt parent is taken as "/", and an empty parent (a bare name) as the current folder.
  const std::string parent = parent_of(target).value_or("/");
  return parent.empty() ? fs::path(".") : fs::path(parent);
}

std::string staging_prefix(const std::string& target) {
  // For "/opt/Zem" the prefix is ".Zem.zembrit-new-"; "app" stands in when there is no last
  // component.
  return "." + last_component(target).value_or("app") + kStagingMark;
}

}  // namespace

Result<std::string> make_staging_folder(const std::string& target) {
  const std::string name = staging_prefix(target) + "XXXXXX";
  std::string path = parent_of(target).value_or("/").empty() ? name : (folder_of(target) / name).string();
  if (::mkdtemp(path.data()) == nullptr) return fail(os_error_text(errno));
  return path;
}

void remove_leftover_staging(const std::string& target) {
  const std::string prefix = staging_prefix(target);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_of(target), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    // is_directory follows links, so the link check keeps anything but real folders out of
    // remove_all.
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
}

Result<> swap_into_place(const std::string& staged, const std::string& target, bool target_exists) {
  if (!target_exists) {
    if (::rename(staged.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    return {};
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return {};
  // EINVAL or ENOSYS mean no exchange here; any other error is reported with the target untouched.
  if (errno != EINVAL && errno != ENOSYS) return fail(os_error_text(errno));

  // No exchange on this file system: move the old folder aside, then the new one in.
  const std::string aside = staged + ".old";
  if (::rename(target.c_str(), aside.c_str()) != 0) return fail(os_error_text(errno));
  if (::rename(staged.c_str(), target.c_str()) != 0) {
    // Saved before the undo rename can overwrite errno.
    const int code = errno;
    ::rename(aside.c_str(), target.c_str());
    return fail(os_error_text(code));
  }
  // This leaves the same state as the exchange; if it fails, the old copy is deleted rather than
  // left as ".old".
  if (::rename(aside.c_str(), staged.c_str()) != 0) {
    std::error_code ignored;
    fs::remove_all(aside, ignored);
  }
  return {};
}

}  // namespace zembrit::relauncher
