/*
 * Picks the folder the UI loads its assets from. assets_base_dir reads the executable's path from
 * /proc/self/exe, or leaves it empty if that fails. It hands the path to assets_base_dir_for,
 * which returns "../Resources" beside the executable's folder when that entry exists, and the
 * relative "assets" otherwise. Each choice is logged.
 */
#include "startup/assets_dir.h"

#include <system_error>

#include "log/log.h"
#include "reactor/quoted.h"
#include "startup/log_target.h"

namespace zembrit::startup {
namespace {
using reactor::quoted;
}  // namespace

std::filesystem::path assets_base_dir_for(const std::filesystem::path& executable) {
  std::filesystem::path folder = executable.empty() ? std::filesystem::path(".")
                                                    : executable.parent_path();
  if (folder.empty()) folder = ".";
  const std::filesystem::path candidate = folder / ".." / "Resources";
  std::error_code ec;
  // symlink_status counts a dangling link as existing, and any error other than a missing entry
  // counts as absent.
  if (std::filesystem::exists(std::filesystem::symlink_status(candidate, ec)) && !ec) {
    log::info(kTarget, "Running in bundled mode, using resources from: {}", quoted(candidate));
    return candidate;
  }
  log::info(kTarget, "Running in development mode, using resources from: {}", quoted("assets"));
  return "assets";
}

std::filesystem::path assets_base_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe.clear();
  return assets_base_dir_for(exe);
}

}  // namespace zembrit::startup
