#pragma once
// The text of one log line (no trailing newline, no colour codes):
//   2025-03-07T10:00:00.123456Z  INFO ThreadId(03) on_created{id=42}: zembrit::executor: core/executor/hooks.cpp:57: Hook done elapsed=1.2ms
// time (UTC, microseconds, "Z"), level right-aligned to five characters, the emitting thread,
// the enclosing spans outermost first (each followed by ":"), the target and ":", the source file
// (relative to the source tree) and line and ":", then the message and its fields.

#include <string>

#include "base/clock.h"
#include "log/log.h"

namespace zembrit::log {

std::string format_line(const Record& record, Clock::time_point time);

// `file` without the source tree's folder ("core/log/log.cpp" for an absolute path inside it).
std::string_view source_relative(std::string_view file);

}  // namespace zembrit::log
