/*
 * Adapts the updater's process-wide manager to the UI's UpdateManager interface.
 * init_update_manager must run first. It fills updater::InitOptions with the service URL, an
 * opener that hands URLs to the desktop, and a no-op action registrar, then calls updater::init
 * and returns an adapter. Each adapter method looks the global manager up again on every call. The
 * read-only methods fall back to no value, or to the built-in program version, when no manager
 * exists.
 */
#include "startup/update_adapter.h"

#include <QDesktopServices>
#include <QUrl>

#include "base/version.h"
#include "shell/update_source.h"
#include "updater/update_manager.h"

namespace zembrit::startup {
namespace {

class UpdaterAdapter final : public ui::UpdateManager {
 public:
  void process_messages() override {
    if (auto* m = updater::GlobalUpdateManager::global_mut()) m->process_messages();
  }
  // A version is reported only while the status is Available; any other status, or no manager at
  // all, gives nullopt.
  std::optional<std::string> available_version() const override {
    if (!updater::GlobalUpdateManager::try_global()) return std::nullopt;
    const auto status = updater::GlobalUpdateManager::status();
    if (const auto* a = std::get_if<updater::status::Available>(&status)) return a->info.version;
    return std::nullopt;
  }
  std::optional<std::string> status_note() const override {
    const auto* m = updater::GlobalUpdateManager::try_global();
    return m ? updater::status_note(*m) : std::nullopt;
  }
  std::string current_version() const override {
    const auto* m = updater::GlobalUpdateManager::try_global();
    // Without a manager, the version compiled into the program is reported instead.
    return m ? m->current_version.to_string() : std::string(program_version());
  }
  void install_update() override { updater::GlobalUpdateManager::install_update(); }
  void check_for_updates() override { updater::on_check_for_updates(); }
};

}  // namespace

std::shared_ptr<ui::UpdateManager> init_update_manager(const std::string& base_url) {
  updater::InitOptions options;
  options.base_url = base_url;
  // Links are opened through Qt's desktop services, which pass them to the system's default
  // handler.
  options.open_url = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
  // The actions are bound by the shell's menu through the interface above.
  options.register_action = [](const std::string&, std::function<void()>) {};
  updater::init(std::move(options));
  // The adapter holds no state of its own, so each call sees the manager as it is at that moment.
  return std::make_shared<UpdaterAdapter>();
}

}  // namespace zembrit::startup
