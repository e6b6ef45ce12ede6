/*
 * Reads and writes preferences.toml. Reading parses the text into a TOML table, then pulls each
 * field with an exact type check and stops at the first bad key. Writing emits one line per field
 * through toml_string and hands the text to write_private_file. load_preferences_from reads the
 * whole file and parses it. On any failure it returns the defaults and tags them Missing when the
 * file is absent, or Unusable otherwise.
 */
#include "app_state/preferences_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app_state/log_target.h"
#include "app_state/private_file.h"
#include "app_state/toml_read.h"
#include "log/log.h"

namespace zembrit::app_state {
namespace fs = std::filesystem;

namespace {

// value_exact does no conversion. An integer 1 under cloud_print fails with "`cloud_print` must be
// a boolean, found integer", and a missing key fails before any type check.
template <class T>
Result<T> required(const toml::table& table, std::string_view key, std::string_view type) {
  const toml::node* node = table.get(key);
  if (!node) return failf("missing key `{}`", key);
  auto value = node->value_exact<T>();
  if (!value) return failf("`{}` must be a {}, found {}", key, type, detail::toml_type_name(*node));
  return *value;
}

// An absent key gives an empty optional rather than an error. A present key of another type
// rejects the whole file.
Result<std::optional<std::string>> optional_string(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (!node) return std::optional<std::string>{};
  auto value = node->value_exact<std::string>();
  if (!value) return failf("`{}` must be a string, found {}", key, detail::toml_type_name(*node));
  return std::optional<std::string>{*value};
}

// The file's bytes; `missing` tells a file that is not there from one that cannot be read.
Result<std::string> read_whole(const fs::path& path, bool& missing) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is read right after the failed open. Only ENOENT counts as missing, so an error such
    // as a denied permission leaves missing false and the file is reported Unusable.
    missing = errno == ENOENT;
    return fail(std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  // bad() after the copy catches a read error part way through, which the open check above cannot
  // see.
  if (in.bad()) return fail(std::strerror(errno));
  return text.str();
}

}  // namespace

fs::path preferences_path(const fs::path& folder) { return folder / kPreferencesFileName; }

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The line order is fixed to the field order, and empty optional fields are left out, so saving
// the same Preferences always gives the same bytes.
std::string preferences_to_toml(const Preferences& p) {
  auto boolean = [](bool b) { return b ? "true" : "false"; };
  std::string out;
  out += fmt::format("language = {}\n", toml_string(p.language));
  out += fmt::format("job_handling_mode = {}\n", toml_string(p.job_handling_mode));
  out += fmt::format("cloud_print = {}\n", boolean(p.cloud_print));
  out += fmt::format("auto_start = {}\n", boolean(p.auto_start));
  out += fmt::format("auto_share = {}\n", boolean(p.auto_share));
  out += fmt::format("pause_printing = {}\n", boolean(p.pause_printing));
  if (p.default_preset) out += fmt::format("default_preset = {}\n", toml_string(*p.default_preset));
  if (p.default_printer) out += fmt::format("default_printer = {}\n", toml_string(*p.default_printer));
  if (p.default_paper_size)
    out += fmt::format("default_paper_size = {}\n", toml_string(*p.default_paper_size));
  return out;
}

// ZEMBRIT_TRY returns on the first failure, so only the first bad key is named in the error,
// starting with a TOML syntax error.
Result<Preferences> preferences_from_toml(std::string_view text) {
  auto table = ZEMBRIT_TRY(detail::parse_toml(text));
  Preferences p;
  p.language = ZEMBRIT_TRY(required<std::string>(table, "language", "string"));
  p.job_handling_mode = ZEMBRIT_TRY(required<std::string>(table, "job_handling_mode", "string"));
  p.cloud_print = ZEMBRIT_TRY(required<bool>(table, "cloud_print", "boolean"));
  p.auto_start = ZEMBRIT_TRY(required<bool>(table, "auto_start", "boolean"));
  p.auto_share = ZEMBRIT_TRY(required<bool>(table, "auto_share", "boolean"));
  p.pause_printing = ZEMBRIT_TRY(required<bool>(table, "pause_printing", "boolean"));
  p.default_preset = ZEMBRIT_TRY(optional_string(table, "default_preset"));
  p.default_printer = ZEMBRIT_TRY(optional_string(table, "default_printer"));
  p.default_paper_size = ZEMBRIT_TRY(optional_string(table, "default_paper_size"));
  return p;
}

LoadedPreferences load_preferences_from(const fs::path& folder) {
  fs::path path = preferences_path(folder);
  bool missing = false;
  auto text = read_whole(path, missing);
  // A read failure and a parse failure share one path, so both produce the same WARN line with
  // their own cause.
  Result<Preferences> prefs = text ? preferences_from_toml(*text) : std::unexpected(text.error());
  if (prefs) {
    log::debug(kTarget, "Loaded preferences from: {}", path.string());
    return {std::move(*prefs), PreferencesSource::File};
  }
  log::warn(kTarget, "Failed to load preferences from {}: {}, using defaults", path.string(),
            prefs.error().message);
  // missing is set only by a read failure. A file that was read but failed to parse stays
  // Unusable.
  return {Preferences::defaults(), missing ? PreferencesSource::Missing : PreferencesSource::Unusable};
}

// The failure is returned, not logged. The caller decides whether to log it.
Result<> save_preferences(const Preferences& preferences, const fs::path& folder) {
  fs::path path = preferences_path(folder);
  ZEMBRIT_TRY(write_private_file(path, preferences_to_toml(preferences)));
  log::debug(kTarget, "Saved preferences to: {}", path.string());
  return {};
}

}  // namespace zembrit::app_state
