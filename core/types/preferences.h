#pragma once
// The user's settings. Subsystem 7 keeps them in its preferences file with these field names.

#include <optional>
#include <string>

#include "types/job_handling_mode.h"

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

  // The mode the word stands for; an unknown word gives nothing.
  std::optional<JobHandlingMode> mode() const { return job_handling_mode_from_word(job_handling_mode); }

  bool operator==(const Preferences&) const = default;
};

void fmt_debug(const Preferences& preferences, std::string& out);

}  // namespace zembrit
