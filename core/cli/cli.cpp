// The command line of the main program, parsed the way a conventional option parser does it:
// GNU-style long options (--name value, --name=value), short options and clusters (-dn 3, -n3),
// "--" to end options, one level of subcommands, a generated help screen, and error texts with a
// usage line and tips. Help and version go to stdout with exit code 0; errors to stderr with 2.

#include "cli/cli.h"

#include "base/error.h"
#include "base/integer.h"
#include "base/version.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace zembrit {
namespace {

constexpr std::string_view kProgram = "zembrit";
constexpr std::string_view kAbout = "A modern printer management tool";
// This text is appended to every error text, after a blank line.
constexpr std::string_view kTryHelp = "\n\nFor more information, try '--help'.\n";

enum class Id {
  LogLevel, UserScript, Headless, Help, Version,
  Printer, Copies, Color, Duplex, Collate, DryRun, PaperSize, Quality, Orientation,
  Path, HelpCommand,
};

// One option or positional argument. With no short and no long name it is positional, and an empty
// value_name makes it a flag.
struct Arg {
  Id id;
  char short_name = 0;           // 0: none
  std::string_view long_name;    // empty: positional
  std::string_view value_name;   // empty: a flag
  std::string_view help;
  std::string_view default_value;
  bool takes_value() const { return !value_name.empty(); }
  bool positional() const { return long_name.empty() && short_name == 0; }

  // "--log-level <LOG_LEVEL>", "--headless", "<PATH>"
  std::string display() const {
    if (positional()) return fmt::format("<{}>", value_name);
    // An option with only a short name shows as "-x".
    std::string out = long_name.empty() ? fmt::format("-{}", short_name) : fmt::format("--{}", long_name);
    if (takes_value()) out += fmt::format(" <{}>", value_name);
    return out;
  }
};

enum class CommandKind { Root, Print, Printers, Presets, Help };

// kind picks the usage shape and which command run() returns. Options are looked up in options by
// their short or long name.
struct Command {
  CommandKind kind;
  std::string_view name;   // "zembrit" for the root
  std::string_view about;
  std::vector<Arg> options;
  std::vector<Arg> positionals;
};

// Every command lists this option except help, which takes no options.
const Arg kHelpArg{Id::Help, 'h', "help", "", "Print help", ""};

// Each command is a function-local static built on first use. The parser keeps pointers into it
// (cmd_ and used_), which stay valid for the life of the program.
const Command& root_command() {
  static const Command cmd{
      CommandKind::Root, kProgram, kAbout,
      {
          {Id::LogLevel, 'l', "log-level", "LOG_LEVEL", "Optional log-level", "DEBUG"},
          {Id::UserScript, 0, "user-script", "USER_SCRIPT", "Optional user script path", ""},
          {Id::Headless, 0, "headless", "", "Optional headless", ""},
          kHelpArg,
          {Id::Version, 'V', "version", "", "Print version", ""},
      },
      {}};
  return cmd;
}

const Command& print_command() {
  static const Command cmd{
      CommandKind::Print, "print", "Print a document",
      {
          {Id::Printer, 'p', "printer", "PRINTER", "Printer name", ""},
          {Id::Copies, 'n', "copies", "COPIES", "Number of copies", "1"},
          {Id::Color, 0, "color", "", "Enable color printing", ""},
          {Id::Duplex, 'd', "duplex", "", "Enable duplex printing", ""},
          {Id::Collate, 0, "collate", "", "Enable collate printing", ""},
          {Id::DryRun, 0, "dry-run", "", "Dry run, don't actually print", ""},
          {Id::PaperSize, 's', "paper-size", "PAPER_SIZE", "Paper size (e.g., A4, Letter)", "A4"},
          {Id::Quality, 'q', "quality", "QUALITY", "Print quality (draft, normal, high)", "normal"},
          {Id::Orientation, 'o', "orientation", "ORIENTATION", "Page orientation (portrait, landscape)", "portrait"},
          kHelpArg,
      },
      {{Id::Path, 0, "", "PATH", "Document path, can be a local path or a URL", ""}}};
  return cmd;
}

const Command& printers_command() {
  static const Command cmd{CommandKind::Printers, "printers", "List available printers", {kHelpArg}, {}};
  return cmd;
}

const Command& presets_command() {
  static const Command cmd{CommandKind::Presets, "presets", "Manage presets", {kHelpArg}, {}};
  return cmd;
}

const Command& help_command() {
  static const Command cmd{CommandKind::Help,
                           "help",
                           "Print this message or the help of the given subcommand(s)",
                           {},
                           {{Id::HelpCommand, 0, "", "COMMAND", "Print help for the subcommand(s)", ""}}};
  return cmd;
}

// This order is the order of the help screen's Commands list and of the similar-name tips.
const std::vector<const Command*>& subcommands() {
  static const std::vector<const Command*> list = {&print_command(), &printers_command(), &presets_command(),
                                                   &help_command()};
  return list;
}

const Command* find_subcommand(std::string_view name) {
  for (const Command* c : subcommands())
    if (c->name == name) return c;
  return nullptr;
}

std::string bin_name(const Command& cmd) {
  return cmd.kind == CommandKind::Root ? std::string(kProgram) : fmt::format("{} {}", kProgram, cmd.name);
}

// Help and version alone do not earn "[OPTIONS]", so printers shows as "zembrit printers".
bool has_real_options(const Command& cmd) {
  return std::any_of(cmd.options.begin(), cmd.options.end(),
                     [](const Arg& a) { return a.id != Id::Help && a.id != Id::Version; });
}

// "zembrit print [OPTIONS] <PATH>", "zembrit [OPTIONS] [COMMAND]", "zembrit help [COMMAND]..."
std::string general_usage(const Command& cmd) {
  std::string out = bin_name(cmd);
  if (has_real_options(cmd)) out += " [OPTIONS]";
  if (cmd.kind == CommandKind::Root) out += " [COMMAND]";
  if (cmd.kind == CommandKind::Print) out += " <PATH>";
  if (cmd.kind == CommandKind::Help) out += " [COMMAND]...";
  return out;
}

// The usage line naming what was given: the options used, in order, then the required values.
std::string used_usage(const Command& cmd, const std::vector<const Arg*>& used) {
  // For print the line is always rebuilt so that <PATH> ends it. For example, --copies and -d give
  // "zembrit print --copies <COPIES> --duplex <PATH>". A name used twice is listed once.
  if (used.empty() && cmd.kind != CommandKind::Print) return general_usage(cmd);
  std::string out = bin_name(cmd);
  std::vector<std::string> shown;
  for (const Arg* a : used) {
    std::string d = a->display();
    if (std::find(shown.begin(), shown.end(), d) == shown.end()) shown.push_back(std::move(d));
  }
  for (const std::string& d : shown) out += " " + d;
  if (cmd.kind == CommandKind::Print) out += " <PATH>";
  return out;
}

std::string help_text(const Command& cmd) {
  std::string out;
  out += cmd.about;
  out += "\n\nUsage: ";
  out += general_usage(cmd);
  out += '\n';

  if (cmd.kind == CommandKind::Root) {
    // Commands are padded to the longest name plus two. With "printers" (8), "help" gets 6 spaces.
    std::size_t longest = 2;
    for (const Command* c : subcommands()) longest = std::max(longest, c->name.size());
    out += "\nCommands:\n";
    for (const Command* c : subcommands())
      out += fmt::format("  {}{}{}\n", c->name, std::string(longest + 2 - c->name.size(), ' '), c->about);
  }

  auto write_args = [&](std::string_view heading, const std::vector<Arg>& args) {
    if (args.empty()) return;
    std::size_t longest = 2;
    for (const Arg& a : args) longest = std::max(longest, a.display().size());
    out += fmt::format("\n{}:\n", heading);
    for (const Arg& a : args) {
      std::string line = "  ";
      if (a.positional()) {
        line += a.display();
        if (cmd.kind == CommandKind::Help) line += "...";
      } else {
        // Four spaces stand in for a missing "-x, " so that long names line up.
        line += a.short_name ? fmt::format("-{}", a.short_name) : std::string("    ");
        if (!a.long_name.empty()) line += a.short_name ? ", " : "";
        line += a.display();
      }
      const std::size_t self = a.display().size() + (cmd.kind == CommandKind::Help && a.positional() ? 3 : 0);
      const std::size_t padding = (!a.positional() && a.long_name.empty()) ? 6 : 2;
      // Help text starts two columns after the longest display. In print, "--orientation
      // <ORIENTATION>" is 27 wide, so "--copies <COPIES>" (17) gets 12 spaces. If nothing fits, a
      // single space is used.
      line.append(longest + padding > self ? longest + padding - self : 1, ' ');
      line += a.help;
      if (!a.default_value.empty()) line += fmt::format(" [default: {}]", a.default_value);
      out += line + '\n';
    }
  };
  // The help subcommand's argument is written out by hand so that it shows as the optional,
  // repeatable "[COMMAND]...".
  if (cmd.kind == CommandKind::Help) {
    // The "[COMMAND]..." form of the help subcommand's argument.
    out += "\nArguments:\n  [COMMAND]...  Print help for the subcommand(s)\n";
  } else {
    write_args("Arguments", cmd.positionals);
  }
  write_args("Options", cmd.options);
  return out;
}

// Similarity of two words (Jaro), used to suggest a name for a misspelt one.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  std::size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_flags(a.size()), b_flags(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > range ? i - range : 0;
    const std::size_t hi = std::min(b.size(), i + range + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_flags[j] && a[i] == b[j]) {
        a_flags[i] = b_flags[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  // Walks the matched characters of both words in order. Each pair that differs counts half a
  // transposition.
  std::size_t transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_flags[i]) continue;
    while (!b_flags[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  transpositions /= 2;
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions)) / m) /
         3.0;
}

// Candidates more similar than 0.7, least similar first.
std::vector<std::string> similar(std::string_view word, const std::vector<std::string>& candidates) {
  std::vector<std::pair<double, std::string>> scored;
  for (const std::string& c : candidates) {
    const double score = jaro(word, c);
    if (score > 0.7) scored.emplace_back(score, c);
  }
  // The sort is ascending, so the best match is last, and callers take back(). Ties keep the order
  // of the candidates.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& [score, name] : scored) out.push_back(std::move(name));
  return out;
}

std::vector<std::string> long_names(const Command& cmd) {
  std::vector<std::string> out;
  for (const Arg& a : cmd.options)
    if (!a.long_name.empty()) out.emplace_back(a.long_name);
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}'{}'", i ? ", " : "", items[i]);
  return out;
}

// "error: <message>", tips, the usage line, and the pointer to --help.
CliExit error_exit(std::string_view message, const std::vector<std::string>& similar_tips,
                   const std::vector<std::string>& other_tips, const std::optional<std::string>& usage) {
  // A blank line separates the message from the tips only when there are tips. Every error exits
  // with code 2.
  std::string out = fmt::format("error: {}", message);
  if (!similar_tips.empty() || !other_tips.empty()) out += '\n';
  for (const std::string& tip : similar_tips) out += fmt::format("\n  tip: {}", tip);
  for (const std::string& tip : other_tips) out += fmt::format("\n  tip: {}", tip);
  if (usage) out += fmt::format("\n\nUsage: {}", *usage);
  out += kTryHelp;
  return CliExit{2, std::move(out)};
}

CliExit unrecognized_subcommand(const Command& cmd, std::string_view word) {
  std::vector<std::string> names;
  if (cmd.kind == CommandKind::Root)
    for (const Command* c : subcommands()) names.emplace_back(c->name);
  // For "prnt" the tip reads "a similar subcommand exists: 'print'".
  const auto candidates = similar(word, names);
  std::vector<std::string> tips;
  if (candidates.size() == 1) tips.push_back(fmt::format("a similar subcommand exists: '{}'", candidates[0]));
  if (candidates.size() > 1) tips.push_back(fmt::format("some similar subcommands exist: {}", quoted_list(candidates)));
  return error_exit(fmt::format("unrecognized subcommand '{}'", word), tips, {}, general_usage(cmd));
}

// A --copies value: a strict decimal integer (parse_i64) from 0 to 4294967295, with the parser's
// wording ("-1 is not in 0..=4294967295").
std::expected<std::uint32_t, std::string> parse_copies(std::string_view text) {
  const std::int64_t value = ZEMBRIT_TRY(parse_i64(text));
  // Both bounds give the same wording: "-1" and "4294967296" are each refused as not in
  // 0..=4294967295.
  if (value < 0) return std::unexpected(fmt::format("{} is not in 0..=4294967295", value));
  if (value > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(fmt::format("{} is not in 0..=4294967295", value));
  return static_cast<std::uint32_t>(value);
}

// Walks the words once, from left to right. cmd_ is the root until a subcommand name switches it.
// used_ holds the options given to the current command, for duplicate checks and usage lines.
// print_ and path_given_ collect the print settings until run() builds the Cli.
class Parser {
 public:
  explicit Parser(std::span<const std::string> args) : args_(args) {}

  std::expected<Cli, CliExit> run() {
    Cli cli;
    while (pos_ < args_.size()) {
      const std::string& word = args_[pos_++];
      // After "--" every word, including those starting with '-', goes to positional.
      if (!trailing_ && word == "--") {
        trailing_ = true;
        continue;
      }
      // Requiring more than two characters keeps a bare "--" out of long_option, and a lone "-"
      // reaches positional.
      if (!trailing_ && word.size() > 2 && word.starts_with("--")) {
        if (auto exit = long_option(word, cli)) return std::unexpected(*exit);
        continue;
      }
      if (!trailing_ && word.size() > 1 && word[0] == '-') {
        if (auto exit = short_options(word, cli)) return std::unexpected(*exit);
        continue;
      }
      if (auto exit = positional(word, cli)) return std::unexpected(*exit);
    }
    if (cmd_->kind == CommandKind::Print && !path_given_) {
      std::vector<const Arg*> used = used_;
      return std::unexpected(error_exit("the following required arguments were not provided:\n  <PATH>", {}, {},
                                        used_usage(*cmd_, used)));
    }
    // The default matches the "[default: DEBUG]" shown in help. At the root no command is
    // assigned.
    if (!cli.log_level) cli.log_level = "DEBUG";
    if (cmd_->kind == CommandKind::Print) cli.command = Commands{print_};
    if (cmd_->kind == CommandKind::Printers) cli.command = Commands{PrintersCommand{}};
    if (cmd_->kind == CommandKind::Presets) cli.command = Commands{PresetsCommand{}};
    return cli;
  }

 private:
  const Arg* find_long(std::string_view name) const {
    for (const Arg& a : cmd_->options)
      if (a.long_name == name) return &a;
    return nullptr;
  }
  const Arg* find_short(char c) const {
    for (const Arg& a : cmd_->options)
      if (a.short_name == c) return &a;
    return nullptr;
  }
  bool has_positionals() const { return !cmd_->positionals.empty(); }

  CliExit unknown_argument(std::string_view arg, std::vector<std::string> similar_tips, bool trailing_tip,
                           std::optional<std::string> usage) const {
    std::vector<std::string> tips;
    if (trailing_tip) tips.push_back(fmt::format("to pass '{}' as a value, use '-- {}'", arg, arg));
    return error_exit(fmt::format("unexpected argument '{}' found", arg), similar_tips, tips, usage);
  }

  // First it suggests the closest long option of the current command and adds it to the usage
  // line. At the root it instead looks at subcommands named later on the line and names the option
  // of the earliest one. For example, "zembrit --copis 2 print x" gives "'print --copies' exists".
  CliExit unknown_long(std::string_view name) {
    std::vector<std::string> tips;
    const auto here = similar(name, long_names(*cmd_));
    std::vector<const Arg*> used = used_;
    bool suggested = false;
    if (!here.empty()) {
      tips.push_back(fmt::format("a similar argument exists: '--{}'", here.back()));
      if (const Arg* a = find_long(here.back())) used.push_back(a);
      suggested = true;
    } else if (cmd_->kind == CommandKind::Root) {
      // A misspelt option of a subcommand named later on the line.
      std::optional<std::size_t> best_at;
      std::string best;
      for (const Command* sub : subcommands()) {
        const auto there = similar(name, long_names(*sub));
        if (there.empty()) continue;
        const auto it = std::find(args_.begin() + static_cast<std::ptrdiff_t>(pos_), args_.end(), sub->name);
        if (it == args_.end()) continue;
        const auto at = static_cast<std::size_t>(it - args_.begin());
        if (!best_at || at < *best_at) {
          best_at = at;
          best = fmt::format("'{} --{}' exists", sub->name, there.back());
        }
      }
      if (best_at) {
        tips.push_back(best);
        suggested = true;
      }
    }
    std::vector<std::string> trailing;
    // The "-- --name" tip is offered only when nothing was suggested, the command takes
    // positionals, and "--" has not been seen.
    if (!suggested && !trailing_ && has_positionals())
      trailing.push_back(fmt::format("to pass '--{}' as a value, use '-- --{}'", name, name));
    std::string message = fmt::format("unexpected argument '--{}' found", name);
    // The option-like tips come after the similar-name tip.
    return error_exit(message, tips, trailing, used_usage(*cmd_, used));
  }

  // Repeats are detected by the Arg's address, so "-n 2 --copies 3" counts as a repeat.
  std::optional<CliExit> already_used(const Arg& arg) {
    if (std::find(used_.begin(), used_.end(), &arg) == used_.end()) return std::nullopt;
    return error_exit(fmt::format("the argument '{}' cannot be used multiple times", arg.display()), {}, {},
                      general_usage(*cmd_));
  }

  CliExit empty_value(const Arg& arg) const {
    return error_exit(fmt::format("a value is required for '{}' but none was supplied", arg.display()), {}, {},
                      std::nullopt);
  }

  // Handles a flag; help and version end the parse.
  std::optional<CliExit> flag(const Arg& arg, Cli& cli) {
    // Help and version are checked before the repeat check, so they end the parse even when
    // repeated, and they are never recorded in used_.
    if (arg.id == Id::Help) return CliExit{0, help_text(*cmd_)};
    if (arg.id == Id::Version) return CliExit{0, fmt::format("{} {}\n", kProgram, program_version())};
    if (auto exit = already_used(arg)) return exit;
    used_.push_back(&arg);
    switch (arg.id) {
      case Id::Headless: cli.headless = true; break;
      case Id::Color: print_.color = true; break;
      case Id::Duplex: print_.duplex = true; break;
      case Id::Collate: print_.collate = true; break;
      case Id::DryRun: print_.dry_run = true; break;
      default: break;
    }
    return std::nullopt;
  }

  std::optional<CliExit> value(const Arg& arg, const std::string& text, Cli& cli) {
    if (auto exit = already_used(arg)) return exit;
    used_.push_back(&arg);
    switch (arg.id) {
      case Id::LogLevel: cli.log_level = text; break;
      case Id::UserScript: cli.user_script = text; break;
      case Id::Printer: print_.printer = text; break;
      case Id::Copies: {
        // For example, "--copies x" gives "invalid value 'x' for '--copies <COPIES>': " followed
        // by parse_copies's error text.
        auto copies = parse_copies(text);
        if (!copies)
          return error_exit(fmt::format("invalid value '{}' for '{}': {}", text, arg.display(), copies.error()), {},
                            {}, std::nullopt);
        print_.copies = *copies;
        break;
      }
      case Id::PaperSize: print_.paper_size = text; break;
      case Id::Quality: print_.quality = text; break;
      case Id::Orientation: print_.orientation = text; break;
      default: break;
    }
    return std::nullopt;
  }

  // The value of an option written without "=": the next word, whatever it spells (also a
  // subcommand's name), unless that word is another option or the end of options.
  std::optional<CliExit> value_from_next(const Arg& arg, Cli& cli) {
    if (pos_ >= args_.size()) return empty_value(arg);
    const std::string& next = args_[pos_];
    if (next == "--") return empty_value(arg);
    if (next.size() > 2 && next.starts_with("--")) {
      // The name stops at '=', so "--copies=3" is looked up as "copies".
      const std::string name = next.substr(2, next.find('=') == std::string::npos ? std::string::npos : next.find('=') - 2);
      if (!find_long(name)) {
        ++pos_;
        return unknown_long(name);
      }
      return empty_value(arg);
    }
    if (next.size() > 1 && next[0] == '-') {
      if (!find_short(next[1])) {
        ++pos_;
        return unknown_argument(fmt::format("-{}", next[1]), {}, !trailing_ && has_positionals(),
                                general_usage(*cmd_));
      }
      return empty_value(arg);
    }
    ++pos_;
    return value(arg, next, cli);
  }

  // "--headless=yes" is an error, "--copies=3" takes "3", and "--copies 3" reads the next word.
  // "--copies=" passes an empty text to value.
  std::optional<CliExit> long_option(const std::string& word, Cli& cli) {
    const auto eq = word.find('=');
    const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const Arg* arg = find_long(name);
    if (!arg) return unknown_long(name);
    if (!arg->takes_value()) {
      if (eq != std::string::npos) {
        std::vector<const Arg*> used = used_;
        used.push_back(arg);
        return error_exit(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                      word.substr(eq + 1), arg->display()),
                          {}, {}, used_usage(*cmd_, used));
      }
      return flag(*arg, cli);
    }
    if (eq != std::string::npos) return value(*arg, word.substr(eq + 1), cli);
    return value_from_next(*arg, cli);
  }

  // Flags in a cluster are handled one by one. The first option that takes a value takes the rest
  // of the word, minus one leading '='. So "-dn3" gives duplex and copies 3, "-n=3" gives 3, and
  // "-dn 3" reads "3" from the next word.
  std::optional<CliExit> short_options(const std::string& word, Cli& cli) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      const Arg* arg = find_short(word[i]);
      if (!arg)
        return unknown_argument(fmt::format("-{}", word[i]), {}, !trailing_ && has_positionals(),
                                general_usage(*cmd_));
      if (!arg->takes_value()) {
        if (i + 1 < word.size() && word[i + 1] == '=') {
          std::vector<const Arg*> used = used_;
          used.push_back(arg);
          return error_exit(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                        word.substr(i + 2), arg->display()),
                            {}, {}, used_usage(*cmd_, used));
        }
        if (auto exit = flag(*arg, cli)) return exit;
        continue;
      }
      std::string rest = word.substr(i + 1);
      if (rest.starts_with('=')) rest.erase(0, 1);
      // "-n=" leaves rest empty while i + 1 < size, so it passes an empty value instead of reading
      // the next word.
      if (!rest.empty() || i + 1 < word.size()) return value(*arg, rest, cli);
      return value_from_next(*arg, cli);
    }
    return std::nullopt;
  }

  // At the root, deep links are collected even after "--". Before "--", "help" and subcommand
  // names take over. Clearing used_ on a switch means the root's options neither block nor show up
  // in the subcommand's repeat checks and usage. For print, the first positional is the path and a
  // second one is an error.
  std::optional<CliExit> positional(const std::string& word, Cli& cli) {
    if (cmd_->kind == CommandKind::Root) {
      if (cli::is_deep_link(word)) {
        cli.deep_links.push_back(word);
        return std::nullopt;
      }
      if (!trailing_) {
        if (word == "help") return help_subcommand();
        if (const Command* sub = find_subcommand(word)) {
          cmd_ = sub;
          used_.clear();
          return std::nullopt;
        }
      } else if (find_subcommand(word)) {
        return error_exit("unexpected argument '--' found", {},
                          {fmt::format("subcommand '{}' exists; to use it, remove the '--' before it", word)},
                          general_usage(*cmd_));
      }
      return unrecognized_subcommand(*cmd_, word);
    }
    if (cmd_->kind == CommandKind::Print && !path_given_) {
      print_.path = word;
      path_given_ = true;
      return std::nullopt;
    }
    return unknown_argument(word, {}, false, general_usage(*cmd_));
  }

  // "help [COMMAND]...": the help of the named subcommand, or of the program.
  CliExit help_subcommand() {
    const Command* target = &root_command();
    while (pos_ < args_.size()) {
      const std::string& name = args_[pos_++];
      const Command* sub = target->kind == CommandKind::Root ? find_subcommand(name) : nullptr;
      if (!sub) return error_exit(fmt::format("unrecognized subcommand '{}'", name), {}, {}, general_usage(*target));
      target = sub;
    }
    return CliExit{0, help_text(*target)};
  }

  std::span<const std::string> args_;
  std::size_t pos_ = 0;
  bool trailing_ = false;
  const Command* cmd_ = &root_command();
  std::vector<const Arg*> used_;
  PrintCommand print_;
  bool path_given_ = false;
};

}  // namespace

// args excludes the program's own name.
std::expected<Cli, CliExit> Cli::try_parse_from(std::span<const std::string> args) { return Parser(args).run(); }

Cli Cli::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto cli = try_parse_from(args);
  // exit_with ends the process, so the dereference below runs only on success.
  if (!cli) cli::exit_with(cli.error());
  return std::move(*cli);
}

Cli Cli::parse() {
  // Reads the words from the process's own command line file rather than from argv.
  const std::vector<std::string> args = cli::process_args();
  auto cli = try_parse_from(args);
  if (!cli) cli::exit_with(cli.error());
  return std::move(*cli);
}

namespace cli {

// The first eight characters are lowered before comparing, so "ZEMBRIT:open" matches. The scheme
// literal must therefore stay lowercase.
bool is_deep_link(std::string_view word) {
  constexpr std::string_view scheme = "zembrit:";
  if (word.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(word[i])) != scheme[i]) return false;
  return true;
}

// Words are split at NUL bytes. A last word with no trailing NUL is still taken, and an empty or
// unreadable file gives no words.
std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    words.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!words.empty()) words.erase(words.begin());  // the program path
  return words;
}

// Writes the whole text as raw bytes to the stream that exit.to_stderr() picks, flushes it, and
// never returns.
void exit_with(const CliExit& exit) {
  std::FILE* stream = exit.to_stderr() ? stderr : stdout;
  std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
  std::fflush(stream);
  std::exit(exit.exit_code);
}

}  // namespace cli
}  // namespace zembrit
