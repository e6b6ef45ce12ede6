#pragma once
// The title bar's view of the update manager (ui/shell's UpdateManager interface) over the
// updater's process-wide manager.

#include <memory>
#include <string>

namespace zembrit::ui {
class UpdateManager;
}

namespace zembrit::startup {

// Initialises the updater for the web service `base_url` and returns the title bar's handle.
std::shared_ptr<ui::UpdateManager> init_update_manager(const std::string& base_url);

}  // namespace zembrit::startup
