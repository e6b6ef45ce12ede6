/*
 * Converts job handling modes to and from their stored words and raw byte values; unknown words or
 * bytes give an empty optional.
 */
#include "types/job_handling_mode.h"

namespace zembrit {

std::string_view job_handling_mode_word(JobHandlingMode mode) {
  switch (mode) {
    case JobHandlingMode::Silent: return "silent";
    case JobHandlingMode::Confirm: return "confirm";
    case JobHandlingMode::Reject: return "reject";
  }
  // Reached only by a value outside the three enumerators, which then reads as "silent".
  return "silent";
}

std::optional<JobHandlingMode> job_handling_mode_from_word(std::string_view word) {
  if (word == "silent") return JobHandlingMode::Silent;
  if (word == "confirm") return JobHandlingMode::Confirm;
  if (word == "reject") return JobHandlingMode::Reject;
  return std::nullopt;
}

std::optional<JobHandlingMode> job_handling_mode_from_byte(std::uint8_t value) {
  // Bytes 0 to 2 map to the enumerators; 3 and above give empty.
  if (value > 2) return std::nullopt;
  return static_cast<JobHandlingMode>(value);
}

}  // namespace zembrit
