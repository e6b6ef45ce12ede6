#include "folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zembrit::relauncher {

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home);
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_app_data_folder() {
  // Relative values of XDG_CONFIG_HOME are invalid and ignored.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::filesystem::path(config);
  }
  if (auto home = home_folder()) return *home / ".config";
  return std::nullopt;
}

std::filesystem::path relauncher_log_folder() {
  if (auto base = roaming_app_data_folder()) return *base / "Zembrit" / "logs";
  return "/tmp/zembrit/logs";
}

}  // namespace zembrit::relauncher
