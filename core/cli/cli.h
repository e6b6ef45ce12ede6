#pragma once
// The main program's command line: parsed once per engine context, stored, and otherwise only
// acted on for help, version and the refusal of a malformed command line (exit code 2).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zembrit {

struct PrintCommand {
  std::string path;  // required: local path or URL
  std::optional<std::string> printer;
  std::uint32_t copies = 1;
  bool color = false;
  bool duplex = false;
  bool collate = false;
  bool dry_run = false;
  std::string paper_size = "A4";
  std::string quality = "normal";
  std::string orientation = "portrait";
  bool operator==(const PrintCommand&) const = default;
};
struct PrintersCommand {
  bool operator==(const PrintersCommand&) const = default;
};
struct PresetsCommand {
  bool operator==(const PresetsCommand&) const = default;
};

// The subcommand: print, printers or presets.
struct Commands {
  using Print = PrintCommand;
  using Printers = PrintersCommand;
  using Presets = PresetsCommand;
  std::variant<PrintCommand, PrintersCommand, PresetsCommand> value;
  bool operator==(const Commands&) const = default;
};

// What the parse ends with instead of a Cli: a text for stdout (help, version; exit code 0) or
// for stderr (a malformed command line; exit code 2).
struct CliExit {
  int exit_code = 0;
  std::string text;
  bool to_stderr() const { return exit_code != 0; }
  bool operator==(const CliExit&) const = default;
};

struct Cli {
  std::optional<std::string> log_level;  // "DEBUG" when not given, so always present after parsing
  std::optional<std::string> user_script;
  bool headless = false;
  std::optional<Commands> command;
  // Deep links (zembrit: addresses, any case) given where a subcommand could stand: the system
  // starts the program with one when it hands a link over. Never taken for a subcommand.
  std::vector<std::string> deep_links;

  // Parses the words after the program path. Never prints and never exits.
  static std::expected<Cli, CliExit> try_parse_from(std::span<const std::string> args);

  // Parses the process's own command line; on help, version or a malformed command line prints
  // the text (stdout or stderr) and ends the process with its exit code.
  static Cli parse();
  // The same for given argv (argv[0] is the program path and is not matched).
  static Cli parse(int argc, const char* const* argv);

  bool operator==(const Cli&) const = default;
};

namespace cli {
// Whether a command-line word is a deep link for us: a "zembrit:" address, the scheme in any case.
bool is_deep_link(std::string_view word);
// The process's program arguments without the program path (read from /proc/self/cmdline).
std::vector<std::string> process_args();
// Prints an exit's text on its stream and ends the process with its code.
[[noreturn]] void exit_with(const CliExit& exit);
}  // namespace cli

}  // namespace zembrit
