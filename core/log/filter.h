#pragma once
// Which events pass: a list of target-and-level directives, the most specific target deciding.
//
//   auto filter = log::Filter::for_program(std::getenv("ZEMBRIT_LOG"));  // or Filter::from_environment()
//   log::set_filter(filter);
//
// Directive forms (comma-separated, whitespace around entries ignored):
//   "info"                    level for every target
//   "zembrit::database=trace" level for a target and everything below it ("zembrit::database::x")
//   "zembrit::ops"            the target at every level (trace)
// Levels: trace, debug, info, warn, error, off (any case) or 0-5 (off..trace).
// A later directive for exactly the same target replaces the earlier one. Entries that do not
// parse (empty, bad level, span filters "target[span]=...") are skipped.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace zembrit::log {

// The environment variable that holds the log-filter directives.
inline constexpr std::string_view kFilterEnv = "ZEMBRIT_LOG";

// Targets of the platform libraries that are always silent: the I/O event loop, the HTTP protocol
// library, the HTTP client, the mDNS responder, the script transpiler's common library and its
// transforms, the code generator and its runtime adapter, the script runtime's core and host layer.
inline constexpr std::array<std::string_view, 10> kSilencedTargets = {
    "asio", "beast", "curl", "avahi", "sucrase", "sucrase::transforms",
    "v8::codegen", "v8::platform", "v8", "node"};

struct Directive {
  std::string target;  // empty: every target
  Level level = Level::Trace;
  bool operator==(const Directive&) const = default;
};

std::optional<Level> parse_level(std::string_view text);
std::optional<Directive> parse_directive(std::string_view text);

class Filter {
 public:
  // No directive: nothing passes.
  Filter() = default;

  // Adds one directive, replacing one for exactly the same target.
  void add(Directive directive);
  // Adds each parsable entry of a comma-separated list; returns how many were skipped.
  std::size_t add_directives(std::string_view list);

  // The level of the most specific directive matching `target`, Off when none matches.
  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

  // The program's filter: `env_directives`, then "debug", then the silenced library targets.
  static Filter for_program(std::string_view env_directives);
  static Filter for_program(const char* env_directives) {
    return for_program(std::string_view(env_directives ? env_directives : ""));
  }
  // for_program with the value of kFilterEnv (read now).
  static Filter from_environment();

 private:
  std::vector<Directive> directives_;
  Level most_verbose_ = Level::Off;  // the most verbose level any directive allows (Off when none)
};

// True when `target` is `prefix` or lies below it ("a::b" is below "a", "ab" is not).
bool target_matches(std::string_view prefix, std::string_view target);

// Installs the process-wide filter (replacing any earlier one) / goes back to "everything passes".
void set_filter(Filter filter);
void clear_filter();

}  // namespace zembrit::log
