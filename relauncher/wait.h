#pragma once
// The blocking waits of a replace and a restart.
//
// ZEMBRIT_RELAUNCHER_WAIT_SCALE (a non-negative decimal factor, e.g. "0" or "0.01") shortens
// every wait; tests use it so that a replace does not sleep for six seconds. Unset or invalid
// means the real waits.

#include <cstdint>

namespace zembrit::relauncher {

inline constexpr const char* kWaitScaleVariable = "ZEMBRIT_RELAUNCHER_WAIT_SCALE";

// The factor read from the environment (1 when unset or not a valid number).
double wait_scale();

// Sleeps `seconds` times the wait scale.
void sleep_seconds(std::uint64_t seconds);

}  // namespace zembrit::relauncher
