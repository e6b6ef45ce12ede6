#pragma once
// How incoming jobs are accepted: 0 silent, 1 confirm, 2 reject.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/debug.h"

namespace zembrit {

enum class JobHandlingMode : std::uint8_t { Silent = 0, Confirm = 1, Reject = 2 };

// "silent", "confirm", "reject" (the stored words).
std::string_view job_handling_mode_word(JobHandlingMode mode);
std::optional<JobHandlingMode> job_handling_mode_from_word(std::string_view word);
std::optional<JobHandlingMode> job_handling_mode_from_byte(std::uint8_t value);

// "Silent", "Confirm", "Reject".
void fmt_debug(JobHandlingMode mode, std::string& out);

}  // namespace zembrit
