/*
 * Keeps one process-wide GlobalUpdateManager in a static slot that init fills and reset_global
 * clears. The action handlers start checks and downloads on detached threads, which report through
 * the update channel. process_messages drains that channel on the caller's thread and turns each
 * message into status_value; status_note renders that status as text. Each handler that starts
 * work also drains pending messages before it returns, so the status a caller reads afterwards is
 * as fresh as the channel allows.
 */
#include "updater/update_manager.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/overloaded.h"
#include "log/log.h"
#include "updater/log_target.h"
#include "updater/update_worker.h"

namespace zembrit::updater {
namespace {

// A function-local static, created on first use and shared by every accessor.
std::unique_ptr<GlobalUpdateManager>& global_slot() {
  static std::unique_ptr<GlobalUpdateManager> slot;
  return slot;
}

// One download at a time: two would write and install the same release concurrently.
std::atomic<bool> g_download_running{false};

}  // namespace

const GlobalUpdateManager* GlobalUpdateManager::try_global() { return global_slot().get(); }
GlobalUpdateManager* GlobalUpdateManager::global_mut() { return global_slot().get(); }

// Idle before init and after reset_global.
UpdateStatus GlobalUpdateManager::status() {
  const auto* m = try_global();
  return m ? m->status_value : UpdateStatus{status::Idle{}};
}

void GlobalUpdateManager::process_messages() {
  // Drains everything queued, so status_value ends as the last message's status.
  while (auto m = receiver.try_recv()) {
    // Cleared for every message and set only by a CheckCompleted carrying NoUpdate, so any later
    // message removes the "Up to date" note.
    last_check_found_none = false;
    if (const auto* c = std::get_if<message::CheckCompleted>(&*m)) {
      last_check_found_none = std::holds_alternative<NoUpdate>(c->outcome);
      // A SetStatus or progress message leaves this flag as it was, so a later Error keeps the
      // prefix of the last check or download.
      error_from_download = false;
    } else if (std::holds_alternative<message::DownloadCompleted>(*m)) {
      error_from_download = true;
    }
    status_value = std::visit(
        Overloaded{
            [](message::SetStatus& s) -> UpdateStatus { return std::move(s.status); },
            [](message::CheckCompleted& c) -> UpdateStatus {
              // NoUpdate returns to Idle; the "Up to date" note then comes from
              // last_check_found_none.
              return std::visit(Overloaded{[](NoUpdate&) -> UpdateStatus { return status::Idle{}; },
                                           [](UpdateInfo& u) -> UpdateStatus { return status::Available{u}; },
                                           [](std::string& e) -> UpdateStatus { return status::Error{e}; }},
                                c.outcome);
            },
            [](message::DownloadProgress& p) -> UpdateStatus { return status::Downloading{p.percent}; },
            [](message::DownloadCompleted& d) -> UpdateStatus {
              return std::visit(
                  Overloaded{[](std::filesystem::path& p) -> UpdateStatus { return status::ReadyToRestart{p}; },
                             [](std::string& e) -> UpdateStatus { return status::Error{e}; }},
                  d.outcome);
            }},
        *m);
  }
}

void GlobalUpdateManager::install_update() {
  GlobalUpdateManager* m = global_mut();
  // Without a manager there is nothing to drain either.
  if (!m) return;
  // Starts a download only from Available; in any other status it just drains messages.
  if (const auto* available = std::get_if<status::Available>(&m->status_value)) {
    bool expected = false;
    // Only the caller that flips the flag from false to true starts a thread; a second click
    // during a download logs and returns.
    if (!g_download_running.compare_exchange_strong(expected, true)) {
      log::info(kTarget, "An update download is already running");
    } else {
      log::info(kTarget, "Starting real update installation for version: {}", available->info.version);
      std::string url = available->info.download_url;
      const std::uint64_t size = available->info.size;
      // Set at once, so the note reads "Downloading update…" before the first progress message.
      m->status_value = status::Downloading{0};
      // The thread takes its own copies of the URL, size, client, sender and folder rather than
      // the manager pointer.
      std::thread([url = std::move(url), size, client = m->client, sender = m->sender, dir = m->temp_dir]() mutable {
        download_update(std::move(url), size, std::move(client), std::move(sender), std::move(dir));
        // Cleared only after download_update returns, which allows the next install.
        g_download_running = false;
      }).detach();
    }
  }
  m->process_messages();
}

std::optional<std::string> status_note(const GlobalUpdateManager& m) {
  using Note = std::optional<std::string>;
  return std::visit(
      Overloaded{
          [&](const status::Idle&) -> Note {
            if (!m.last_check_found_none) return std::nullopt;
            return fmt::format("Up to date ({})", m.current_version.to_string());
          },
          [](const status::Checking&) -> Note { return "Checking for updates…"; },
          [](const status::Available&) -> Note { return std::nullopt; },
          [](const status::Downloading& d) -> Note {
            // Progress 0 shows no percent; values above 100 are clamped, so Downloading{150} reads
            // "Downloading update… 100%".
            if (d.progress == 0) return "Downloading update…";
            return fmt::format("Downloading update… {}%", std::min<int>(d.progress, 100));
          },
          [](const status::Installing&) -> Note { return "Installing update…"; },
          [](const status::ReadyToRestart&) -> Note { return "Update installed: restart to use it"; },
          [&](const status::Error& e) -> Note {
            // The prefix follows error_from_download, which the last CheckCompleted or
            // DownloadCompleted set.
            return fmt::format("{}: {}", m.error_from_download ? "Update download failed" : "Update check failed",
                               e.message);
          }},
      m.status_value);
}

void init(InitOptions options) {
  const Version current = loose_version(options.version_text);
  log::debug(kTarget, "Initializing Zembrit update manager, version: {}", current.to_string());
  // A default-options client unless the caller gives its own; it is shared as const by the check
  // and download threads.
  auto client = std::make_shared<const HttpClient>(options.client_options.value_or(default_update_client_options()));
  auto [sender, receiver] = UpdateChannel::make();
  auto manager = std::make_unique<GlobalUpdateManager>(std::move(sender), std::move(receiver));
  manager->current_version = current;
  manager->client = std::move(client);
  // A base_url of B gives B/releases/manifest.json for checks and B/releases for the notes.
  manager->manifest_url = options.base_url + "/releases/manifest.json";
  manager->release_notes_url = options.base_url + "/releases";
  manager->status_value = status::Idle{};
  manager->open_url = std::move(options.open_url);
  manager->temp_dir = std::move(options.temp_dir);
  // Without register_action, the handlers exist but are bound to no action.
  if (options.register_action) {
    options.register_action(kCheckForUpdates, &on_check_for_updates);
    options.register_action(kViewReleaseNotes, &on_view_release_notes);
    options.register_action(kInstallUpdate, &on_install_update);
    options.register_action(kRestartApp, &on_restart_app);
  }
  // Replaces any earlier manager, which is destroyed here.
  global_slot() = std::move(manager);
  log::debug(kTarget, "Update manager initialized successfully");
}

void reset_global() { global_slot().reset(); }

void on_check_for_updates() {
  log::debug(kTarget, "Starting update check...");
  GlobalUpdateManager* m = GlobalUpdateManager::global_mut();
  if (!m) {
    log::warn(kTarget, "Update manager not initialized");
    return;
  }
  log::info(kTarget, "Starting real update check from GitHub API");
  m->status_value = status::Checking{};
  // Cleared so that an earlier "Up to date" note is not shown while checking.
  m->last_check_found_none = false;
  std::thread([url = m->manifest_url, client = m->client, version = m->current_version,
               sender = m->sender]() mutable {
    check_for_updates(std::move(url), std::move(client), std::move(version), std::move(sender));
  }).detach();
  m->process_messages();
}

void on_view_release_notes() {
  const GlobalUpdateManager* m = GlobalUpdateManager::try_global();
  // Does nothing without a manager or without an open_url callback.
  if (m && m->open_url) m->open_url(m->release_notes_url);
}

void on_install_update() { GlobalUpdateManager::install_update(); }

void on_restart_app() { (void)GlobalUpdateManager::status(); }

}  // namespace zembrit::updater
