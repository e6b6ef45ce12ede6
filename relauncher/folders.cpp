#include "folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "os_error.h"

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

std::filesystem::path fallback_log_folder(const std::filesystem::path& temp) {
  return temp / fmt::format("zembrit-{}", ::geteuid()) / "logs";
}

std::filesystem::path relauncher_log_folder() {
  if (auto base = roaming_app_data_folder()) return *base / "Zembrit" / "logs";
  return fallback_log_folder();
}

namespace {

// Makes `folder` (mode 0700) where missing; one that exists must be a real folder of this user.
// `exact_mode`: one that exists must have mode 0700 too (else it is made so).
Result<> own_folder(const std::filesystem::path& folder, bool exact_mode) {
  bool made = ::mkdir(folder.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return fail(os_error_text(errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode))
    return fail(fmt::format("{} is not a folder (a link or another file): refused", folder.string()));
  if (st.st_uid != ::geteuid())
    return fail(fmt::format("{} belongs to another user: refused", folder.string()));
  if (made || !exact_mode) {
    // The umask may have taken bits off a folder made here; an older one may be open to others.
    if (::chmod(folder.c_str(), 0700) != 0) return fail(os_error_text(errno));
  } else if ((st.st_mode & 07777) != 0700) {
    return fail(fmt::format("{} has mode {:04o}, not 0700: refused", folder.string(), st.st_mode & 07777));
  }
  return {};
}

}  // namespace

Result<> prepare_log_folder(const std::filesystem::path& folder, const std::filesystem::path& temp) {
  if (folder == fallback_log_folder(temp)) {
    if (auto parent = own_folder(folder.parent_path(), true); !parent) return parent;
    return own_folder(folder, false);
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(os_error_text(ec));
  if (::chmod(folder.c_str(), 0700) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace zembrit::relauncher
