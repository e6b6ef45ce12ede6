#pragma once
// Durations as log lines write them: the largest unit in which the value is at least 1, with
// the fraction written as far as it is not zero ("1.5s", "250.7ms", "12µs", "80ns").

#include <chrono>
#include <string>

namespace zembrit {

std::string duration_text(std::chrono::nanoseconds duration);

// The time since `start` on the steady clock, as duration_text writes it.
std::string elapsed_text(std::chrono::steady_clock::time_point start);

}  // namespace zembrit
