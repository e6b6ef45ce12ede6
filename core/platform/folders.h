#pragma once
// The user's roaming and local application-data folders (the Windows known folders), taken on
// Linux from the XDG base directories:
//   roaming: $XDG_CONFIG_HOME, else ~/.config
//   local:   $XDG_DATA_HOME,   else ~/.local/share
// A relative XDG value is ignored, as the XDG rules say. The home folder is $HOME, else the
// user's entry in the password database.
//
//   auto roaming = platform::known_folder(platform::KnownFolder::RoamingAppData);
//   if (!roaming) ... use the fallback layout ...
//
// Tests make the folders unavailable (or point them elsewhere) for the scope of an object:
//   platform::ScopedKnownFolders none{platform::unavailable_known_folders()};

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"

namespace zembrit::platform {

enum class KnownFolder { RoamingAppData, LocalAppData };

std::string_view known_folder_name(KnownFolder folder);  // "RoamingAppData", "LocalAppData"

class KnownFolders {
 public:
  virtual ~KnownFolders() = default;
  virtual Result<std::filesystem::path> get(KnownFolder folder) const = 0;
};

// The XDG rules over an environment lookup (getenv by default) and a home-folder fallback.
class XdgKnownFolders final : public KnownFolders {
 public:
  using Getenv = std::function<const char*(const char*)>;
  explicit XdgKnownFolders(Getenv getenv = nullptr);
  Result<std::filesystem::path> get(KnownFolder folder) const override;

 private:
  Getenv getenv_;
};

// Fixed answers: a folder that is not in the map is unavailable.
class FakeKnownFolders final : public KnownFolders {
 public:
  explicit FakeKnownFolders(std::map<KnownFolder, std::filesystem::path> folders = {})
      : folders_(std::move(folders)) {}
  Result<std::filesystem::path> get(KnownFolder folder) const override;

 private:
  std::map<KnownFolder, std::filesystem::path> folders_;
};

std::shared_ptr<KnownFolders> unavailable_known_folders();

// Through the provider in use: the XDG one unless a test installed another.
Result<std::filesystem::path> known_folder(KnownFolder folder);

// Installs `provider` for the lifetime of the object (tests).
class ScopedKnownFolders {
 public:
  explicit ScopedKnownFolders(std::shared_ptr<KnownFolders> provider);
  ~ScopedKnownFolders();
  ScopedKnownFolders(const ScopedKnownFolders&) = delete;
  ScopedKnownFolders& operator=(const ScopedKnownFolders&) = delete;

 private:
  std::shared_ptr<KnownFolders> previous_;
};

}  // namespace zembrit::platform
