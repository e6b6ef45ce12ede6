#pragma once
// Making a preset the default: the flag moves to it in memory, it becomes the default preset
// entity and the current preset name, every preset is written back in one transaction (so the
// database never holds two defaults or none after a failure), a presets refresh is queued and the
// header rebuilt.

#include <string>

#include "base/error.h"

namespace zembrit::ui {

class AppState;

// Fails with "Preset '<name>' not found in memory" for a name the preset map lacks, and with
// "Failed to save preset '<name>' to database: <cause>" when the write fails (then no row changed).
Result<> set_default_preset(AppState& state, const std::string& name);

}  // namespace zembrit::ui
