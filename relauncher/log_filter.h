#pragma once
// Which log events pass: directives such as "info", "zembrit=debug" or "zembrit_relauncher",
// as written in the log-filter variable (comma separated). A directive's target matches every
// event target that begins with it; the longest matching target decides, and of two directives
// with the same target the later one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembrit::relauncher {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The least severe level a directive admits; Off admits nothing.
enum class LevelFilter { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(LogLevel level);

class LogFilter {
 public:
  struct Directive {
    std::string target;           // empty: every target
    LevelFilter max = LevelFilter::Trace;
  };

  // Parses one directive; nullopt when it cannot be parsed.
  static std::optional<Directive> parse_directive(std::string_view text);

  // Adds the directives of a comma-separated list, skipping those that cannot be parsed.
  void add_list(std::string_view list);
  void add(Directive directive);

  bool enabled(LogLevel level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

}  // namespace zembrit::relauncher
