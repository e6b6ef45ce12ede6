#pragma once
// The update manager: the UI's one owner of update state. It lives on the UI thread as a
// process-wide global; checks and downloads run on worker threads that report through the
// update channel, and process_messages() (called on every title bar paint) applies their reports.
//
//   updater::init({.base_url = ctx->endpoint, .register_action = ..., .open_url = ...});
//   if (auto* m = updater::GlobalUpdateManager::global_mut()) m->process_messages();
//   auto status = updater::GlobalUpdateManager::status();

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/version.h"
#include "updater/http_client.h"
#include "updater/update_status.h"
#include "updater/version.h"

namespace zembrit::updater {

// Names of the four actions, in the "zembrit_update" namespace.
inline constexpr const char* kCheckForUpdates = "zembrit_update::CheckForUpdates";
inline constexpr const char* kViewReleaseNotes = "zembrit_update::ViewReleaseNotes";
inline constexpr const char* kInstallUpdate = "zembrit_update::InstallUpdate";
inline constexpr const char* kRestartApp = "zembrit_update::RestartApp";

struct InitOptions {
  std::string version_text{program_version()};
  // The web service: the manifest is base_url + "/releases/manifest.json", release notes
  // base_url + "/releases".
  std::string base_url = "https://cloud.zembrit.com";
  // Binds an application-wide action name to its handler (the shell maps it to a QAction).
  std::function<void(const std::string& name, std::function<void()> handler)> register_action;
  // Opens a web address in the system browser.
  std::function<void(const std::string& url)> open_url;
  // Where downloads go.
  std::filesystem::path temp_dir = std::filesystem::temp_directory_path();
  std::optional<HttpClientOptions> client_options{};  // tests shorten the limits
};

class GlobalUpdateManager {
 public:
  Version current_version;
  std::shared_ptr<const HttpClient> client;
  std::string manifest_url;
  std::string release_notes_url;
  UpdateStatus status_value = status::Idle{};
  // For the window's note beside the status: the last message applied was a check that found
  // no newer release (the status is then Idle), and an Error came from a download, not a check.
  bool last_check_found_none = false;
  bool error_from_download = false;
  UpdateChannel::Sender sender;
  UpdateChannel::Receiver receiver;
  std::function<void(const std::string&)> open_url;
  std::filesystem::path temp_dir;

  GlobalUpdateManager(UpdateChannel::Sender s, UpdateChannel::Receiver r)
      : sender(std::move(s)), receiver(std::move(r)) {}

  // The registered manager, or null.
  static const GlobalUpdateManager* try_global();
  static GlobalUpdateManager* global_mut();
  // A copy of the registered manager's status; Idle without one. Queued messages are not applied.
  static UpdateStatus status();
  // Starts the download of an available update; anything else only applies queued messages.
  static void install_update();

  // Applies every queued message, oldest first; never waits.
  void process_messages();
};

// What the window says of the manager's status beside its controls: "Checking for updates…",
// "Up to date (0.2.0)" after a check that found no newer release, the download's progress, or the
// failure of the last check or download in a sentence; nothing while an update is offered (its
// button says it) or before the first check.
std::optional<std::string> status_note(const GlobalUpdateManager& manager);

// Builds the manager, registers the four actions and the manager as the global (replacing any).
void init(InitOptions options);
// Drops the global manager (tests).
void reset_global();

void on_check_for_updates();
void on_view_release_notes();
void on_install_update();
void on_restart_app();

}  // namespace zembrit::updater
