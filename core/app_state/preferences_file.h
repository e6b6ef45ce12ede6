#pragma once
// preferences.toml in the preference folder: the user's `Preferences`, one `key = value` line per
// field in declaration order, absent optional fields left out.
//
//   Preferences prefs = app_state::load_preferences(ctx->preference_dir);   // never fails
//   prefs.job_handling_mode = "silent";
//   if (auto saved = app_state::save_preferences(prefs, ctx->preference_dir); !saved) ...
//
// Reading requires the six non-optional keys with their types; an optional key, when present,
// must be a string; other keys are ignored; a repeated key or a TOML error rejects the file, and
// loading then falls back to `Preferences::defaults()` (whole, never per key). Saving writes a
// temporary file (0600, folder 0700) and renames it over the old one.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "types/preferences.h"

namespace zembrit::app_state {

inline constexpr std::string_view kPreferencesFileName = "preferences.toml";

std::filesystem::path preferences_path(const std::filesystem::path& folder);

// Where loaded preferences came from.
enum class PreferencesSource {
  File,      // read from the file
  Missing,   // no file: defaults
  Unusable,  // a file that could not be read or parsed: defaults
};

struct LoadedPreferences {
  Preferences preferences;
  PreferencesSource source = PreferencesSource::Missing;
};

// Logs DEBUG "Loaded preferences from: <path>", or WARN "Failed to load preferences from <path>:
// <cause>, using defaults". Writes nothing.
LoadedPreferences load_preferences_from(const std::filesystem::path& folder);
inline Preferences load_preferences(const std::filesystem::path& folder) {
  return load_preferences_from(folder).preferences;
}

// Logs DEBUG "Saved preferences to: <path>"; a failure is returned, not logged.
Result<> save_preferences(const Preferences& preferences, const std::filesystem::path& folder);

// The file form both ways.
std::string preferences_to_toml(const Preferences& preferences);
Result<Preferences> preferences_from_toml(std::string_view text);

// A TOML basic string: the text between double quotes, with the escapes TOML requires.
std::string toml_string(std::string_view text);

}  // namespace zembrit::app_state
