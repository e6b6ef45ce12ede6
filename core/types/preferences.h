#pragma once
// The user's settings. The desktop program keeps them in preferences.toml with these field names.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "types/job_handling_mode.h"
#include "types/json_error.h"

#include "types/debug.h"
#include "types/describe.h"

namespace zembrit {

struct Preferences {
  std::string language = "en";
  std::string job_handling_mode = "confirm";  // "silent", "confirm" or "reject"
  bool cloud_print = false;
  bool auto_start = false;
  bool auto_share = false;
  bool pause_printing = false;
  std::optional<std::string> default_preset = "Default";
  std::optional<std::string> default_printer;
  std::optional<std::string> default_paper_size;

  // The values used when no stored preferences can be read.
  static Preferences defaults() { return {}; }

  // Reads stored preferences: the keys of the first six fields are required, the three optional
  // ones may be missing (then absent), a repeated key fails, other keys are ignored.
  static std::expected<Preferences, JsonError> from_json(std::string_view text);
  // All nine keys in declaration order, absent values as null, compact.
  std::string to_json_text() const;

  // The mode the word stands for; an unknown word gives nothing.
  std::optional<JobHandlingMode> mode() const { return job_handling_mode_from_word(job_handling_mode); }

  bool operator==(const Preferences&) const = default;
};

ZEMBRIT_DESCRIBE_RECORD(Preferences, (language, job_handling_mode, cloud_print, auto_start, auto_share, pause_printing,
                                      default_preset, default_printer, default_paper_size))

void fmt_debug(const Preferences& preferences, std::string& out);

}  // namespace zembrit
