#pragma once
// Semantic versions (major.minor.patch, optional pre-release after "-", optional build metadata
// after "+"). Ordering: numbers, then pre-release as SemVer orders it, and, only when all of that
// is equal, the build metadata (none lowest; numeric identifiers by value, the one with more
// leading zeros higher on a tie; numeric below alphanumeric; ASCII order; more identifiers higher).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zembrit::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the "-", empty when none
  std::string build;  // without the "+", empty when none

  // "1.2.3", then "-pre" and "+build" where present.
  std::string to_string() const;
};

// Strict SemVer 2.0.0 text, nothing around it.
Result<Version> parse_version(std::string_view text);

// The running program's version from a loose text: split at ".", the first three parts read as
// decimal numbers (an optional leading "+"); a missing or invalid part is 0.
Version loose_version(std::string_view text);

std::strong_ordering compare(const Version& a, const Version& b);
inline bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }
inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }

}  // namespace zembrit::updater
