/*
 * Finds the program file to start for a path: a non-folder is returned as given; for a folder it
 * tries executables named after the folder, then its stem, then "zembrit", and finally accepts an
 * executable only when it is the sole one at the top level.
 */
#include "app_program.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "path_components.h"

namespace fs = std::filesystem;

namespace zembrit::relauncher {
namespace {

bool executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> program_of(const std::string& app_path) {
  std::error_code ec;
  if (!fs::is_directory(app_path, ec)) return app_path;

  const fs::path folder(app_path);
  std::vector<std::string> names;
  if (auto name = last_component(app_path)) {
    names.push_back(*name);
    const std::string stem = fs::path(*name).stem().string();
    if (!stem.empty() && stem != *name) names.push_back(stem);
  }
  names.emplace_back("zembrit");
  for (const std::string& name : names) {
    if (executable_file(folder / name)) return (folder / name).string();
  }

  std::optional<fs::path> only;
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (!executable_file(entry.path())) continue;
    only = entry.path();
    // Stopping at the second hit is enough: any count above one is ambiguous, so count never needs
    // a higher value.
    if (++count > 1) break;
  }
  if (count == 1) return only->string();
  return fail("文件夹中没有可启动的程序: " + app_path);
}

}  // namespace zembrit::relauncher
