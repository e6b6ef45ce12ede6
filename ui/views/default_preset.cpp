/*
 * Makes one in-memory preset the default: every other preset flagged as default is cleared without
 * notification, the chosen one is flagged and recorded in the state, then all presets are saved
 * together, followed by a preset refresh and a header update.
 */
#include "views/default_preset.h"

#include <vector>

#include "database/database.h"
#include "log/log.h"
#include "ui/state/app_state.h"
#include "ui/state/log_target.h"

namespace zembrit::ui {
namespace {
}

Result<> set_default_preset(AppState& state, const std::string& name) {
  log::debug(kStateTarget, "Setting '{}' as default preset", name);
  const PresetMap& presets = state.preset_map.get();
  auto chosen = presets.find(name);
  // An unknown name fails before any preset or state is touched.
  if (chosen == presets.end()) {
    log::error(kStateTarget, "Preset '{}' not found in memory", name);
    return failf("Preset '{}' not found in memory", name);
  }
  // Clearing the others here and setting the chosen one below leaves exactly one default among the
  // presets in memory.
  for (const auto& [key, preset] : presets) {
    if (key == name || !preset->is_default) continue;
    Model<PrintPreset>(preset).update_silently([](PrintPreset& p) { p.is_default = false; });
    log::debug(kStateTarget, "Updated preset '{}' is_default to false in memory", key);
  }
  Model<PrintPreset>(chosen->second).update_silently([](PrintPreset& p) { p.is_default = true; });
  log::debug(kStateTarget, "Updated preset '{}' is_default to true in memory", name);
  state.default_preset_entity.set(chosen->second.get());
  log::debug(kStateTarget, "Updated default_preset_entity with preset '{}'", name);
  state.default_preset_name = name;

  // keys and rows are filled in the same order, so an in-range failed index names the preset that
  // failed; otherwise the chosen name is reported.
  std::vector<std::string> keys;
  std::vector<PrintPreset> rows;
  for (const auto& [key, preset] : presets) {
    keys.push_back(key);
    rows.push_back(preset.get());
  }
  std::size_t failed = 0;
  Result<> result;
  if (auto saved = database::save_presets(state.db(), rows, &failed); !saved) {
    const std::string& key = failed < keys.size() ? keys[failed] : name;
    log::error(kStateTarget, "Failed to save preset '{}' to database: {}", key, saved.error().message);
    result = failf("Failed to save preset '{}' to database: {}", key, saved.error().message);
  } else {
    log::debug(kStateTarget, "Successfully set '{}' as default preset", name);
  }
  // Also after a failure: the reload brings memory back in line with the database.
  state.send_refresh_event(RefreshEvent::Presets);
  state.update_header_data();
  return result;
}

}  // namespace zembrit::ui
