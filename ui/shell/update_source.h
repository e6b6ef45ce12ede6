#pragma once
// What the title bar needs of the update manager. The updater implements this interface and
// registers its instance with set_update_manager (init_app does it through AppOptions); with none
// registered the title bar shows no update button and the version entry reads "Unknown".
// Everything here is called on the UI thread.

#include <memory>
#include <optional>
#include <string>

namespace zembrit::ui {

class UpdateManager {
 public:
  virtual ~UpdateManager() = default;
  // Takes, without waiting, the messages the updater's worker threads have left and applies them
  // to the current status. The title bar calls it on every repaint.
  virtual void process_messages() = 0;
  // The version text when the status reports an available update, else nothing.
  virtual std::optional<std::string> available_version() const = 0;
  // What the window says of the last check or download, or nothing (updater::status_note).
  virtual std::optional<std::string> status_note() const = 0;
  // The running program's version (program_version(), base/version.h).
  virtual std::string current_version() const = 0;
  // Starts the download and installation when an update is available; else does nothing.
  virtual void install_update() = 0;
  // The settings menu's "Check for Updates".
  virtual void check_for_updates() = 0;
};

// The registered manager (the UI global), or null.
UpdateManager* update_manager();
void set_update_manager(std::shared_ptr<UpdateManager> manager);

}  // namespace zembrit::ui
