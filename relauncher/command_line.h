#pragma once
// The relauncher's command line: exactly one of four subcommands, each with its own options.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zembrit::relauncher {

inline constexpr const char* kProgramName = "zembrit-relauncher";
inline constexpr const char* kProgramVersion = "1.0.0";

struct ReplaceCommand {
  std::string source;
  std::string target;
  bool verbose = false;
};

struct RestartCommand {
  std::string app_path;
  std::uint64_t wait_time = 2;
  bool verbose = false;
};

struct InstallDmgCommand {
  std::string dmg_path;
  std::string target_dir = "/Applications";
  bool verbose = false;
};

struct CleanupCommand {
  std::string temp_dir = "/tmp";
  std::string pattern = "zembrit_*";
  bool verbose = false;
};

using Subcommand = std::variant<ReplaceCommand, RestartCommand, InstallDmgCommand, CleanupCommand>;

struct RelauncherCli {
  Subcommand command;
};

// The parser answered by itself (help, version, or a rejected command line): what to print on
// each stream and the exit status (0 for help and version, 2 otherwise).
struct ParserAnswer {
  int status = 0;
  std::string out;
  std::string err;
};

// `args` are the arguments after the program name, as given.
std::variant<RelauncherCli, ParserAnswer> parse_command_line(const std::vector<std::string>& args);

}  // namespace zembrit::relauncher
