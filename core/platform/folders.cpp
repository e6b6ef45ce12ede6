/*
 * Resolves the roaming and local application-data folders through a process-wide provider slot:
 * known_folder reads the slot under a mutex and uses the XDG rules when the slot is empty.
 * XdgKnownFolders takes XDG_CONFIG_HOME or XDG_DATA_HOME, else builds the path from the home
 * folder, which comes from HOME or the password database. ScopedKnownFolders swaps a provider into
 * the slot and puts the previous one back on destruction, so nested scopes must end in reverse
 * order.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>


namespace zembrit::platform {

namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<KnownFolders> provider;  // null: the XDG provider
};

// Never deleted, so the slot stays usable during static destruction.
Installed& installed() {
  static Installed* i = new Installed;
  return *i;
}

const KnownFolders& xdg() {
  static const XdgKnownFolders* x = new XdgKnownFolders();
  return *x;
}

Result<std::filesystem::path> home_folder(const XdgKnownFolders::Getenv& getenv) {
  // Only an absolute HOME counts; an empty or relative value falls through to the password entry.
  if (const char* home = getenv("HOME"); home && *home == '/') return std::filesystem::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir == '/')
    return std::filesystem::path(found->pw_dir);
  return fail("The home folder is unknown: HOME is not set and the user has no entry",
              2 /* ERROR_FILE_NOT_FOUND */);
}

}  // namespace

std::string_view known_folder_name(KnownFolder folder) {
  return folder == KnownFolder::RoamingAppData ? "RoamingAppData" : "LocalAppData";
}

XdgKnownFolders::XdgKnownFolders(Getenv getenv)
    : getenv_(getenv ? std::move(getenv) : Getenv([](const char* name) { return std::getenv(name); })) {}

Result<std::filesystem::path> XdgKnownFolders::get(KnownFolder folder) const {
  const bool roaming = folder == KnownFolder::RoamingAppData;
  if (const char* xdg = getenv_(roaming ? "XDG_CONFIG_HOME" : "XDG_DATA_HOME"); xdg && *xdg == '/')
    return std::filesystem::path(xdg);
  const std::filesystem::path home = ZEMBRIT_TRY(home_folder(getenv_));
  return roaming ? home / ".config" : home / ".local" / "share";
}

Result<std::filesystem::path> FakeKnownFolders::get(KnownFolder folder) const {
  auto it = folders_.find(folder);
  if (it == folders_.end())
    return failf("Known folder {} is not available", known_folder_name(folder));
  return it->second;
}

std::shared_ptr<KnownFolders> unavailable_known_folders() {
  return std::make_shared<FakeKnownFolders>();
}

Result<std::filesystem::path> known_folder(KnownFolder folder) {
  std::shared_ptr<KnownFolders> provider;
  {
    auto& i = installed();
    std::lock_guard lock(i.mutex);
    provider = i.provider;
  }
  // The provider is copied out under the lock and called outside it; the shared_ptr copy keeps it
  // alive if a scope ends meanwhile.
  return provider ? provider->get(folder) : xdg().get(folder);
}

ScopedKnownFolders::ScopedKnownFolders(std::shared_ptr<KnownFolders> provider) {
  auto& i = installed();
  std::lock_guard lock(i.mutex);
  previous_ = std::exchange(i.provider, std::move(provider));
}

ScopedKnownFolders::~ScopedKnownFolders() {
  auto& i = installed();
  std::lock_guard lock(i.mutex);
  i.provider = std::move(previous_);
}

}  // namespace zembrit::platform
