#pragma once
// The time text of every row this module writes.

#include <string>

#include "base/clock.h"

namespace zembrit::database {

// UTC RFC 3339 text with the offset "+00:00": no fraction at a whole second, else 3 digits for
// whole milliseconds, 6 for whole microseconds, 9 for nanoseconds. A year outside 0..9999 gets an
// explicit sign and at least four digits.
std::string rfc3339_timestamp(Clock::time_point t);

}  // namespace zembrit::database
