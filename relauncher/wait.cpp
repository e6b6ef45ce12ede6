/*
 * Sleeps for a whole number of seconds multiplied by a factor read from the environment.
 * sleep_seconds reads the factor on every call, so a test can change the variable between waits.
 */
#include "wait.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zembrit::relauncher {

double wait_scale() {
  const char* text = std::getenv(kWaitScaleVariable);
  if (text == nullptr || *text == '\0') return 1.0;
  double value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  // Falls back to 1.0 when only part of the text parses (e.g. "0.5x"), when the value is infinite
  // or NaN, or when it is negative.
  if (ec != std::errc{} || ptr != end || !std::isfinite(value) || value < 0) return 1.0;
  return value;
}

void sleep_seconds(std::uint64_t seconds) {
  double remaining = static_cast<double>(seconds) * wait_scale();
  // Sleep in slices of at most a day so that huge waits cannot overflow timespec.
  while (remaining > 0) {
    double slice = std::min(remaining, 86400.0);
    timespec request{};
    request.tv_sec = static_cast<time_t>(slice);
    // The fractional part becomes nanoseconds: 6 s with scale 0.01 gives slice 0.06, tv_sec 0 and
    // tv_nsec 60000000.
    request.tv_nsec = static_cast<long>((slice - static_cast<double>(request.tv_sec)) * 1e9);
    timespec left{};
    while (nanosleep(&request, &left) != 0 && errno == EINTR) request = left;
    remaining -= slice;
  }
}

}  // namespace zembrit::relauncher
