/*
 * Turns the argument list into either one of four subcommand records or a ready answer to print.
 * Description builds the CLI11 command tree on each call and binds options to per-subcommand
 * records. parse_command_line checks the first word and then parses. It maps CLI11's help, version
 * and error exceptions onto ParserAnswer texts and statuses, and handles the help subcommand
 * itself. Last, it returns the record of whichever subcommand was parsed. --wait-time is held as
 * text while parsing and converted afterwards.
 */
#include "command_line.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <memory>

#include <CLI/CLI.hpp>

namespace zembrit::relauncher {
namespace {

constexpr const char* kVerboseHelp = "输出详细信息";

// Digits only (an optional leading "+"), within the unsigned 64-bit range.
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  // from_chars accepts no "+", so it is stripped first. The digit check rejects empty text and any
  // other character. from_chars then catches overflow: "18446744073709551616" fails as out of
  // range.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The full command description, filling `values` when parsed.
struct Description {
  CLI::App app{"Zembrit 应用程序重启和替换工具", kProgramName};
  CLI::App* replace = nullptr;
  CLI::App* restart = nullptr;
  CLI::App* install_dmg = nullptr;
  CLI::App* cleanup = nullptr;
  CLI::App* help = nullptr;
  std::vector<std::string> help_topic;
  // Held as text so the validator can reject a bad value with its own message. It is converted
  // once parsing is done.
  std::string wait_time_text = "2";

  ReplaceCommand replace_values;
  RestartCommand restart_values;
  InstallDmgCommand install_dmg_values;
  CleanupCommand cleanup_values;

  Description() {
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kProgramVersion,
                         "Display program version information and exit");
    app.set_help_flag("-h,--help", "Print this help message and exit");
    // Exactly one subcommand is demanded, so a command line with only top-level arguments is a
    // parse error.
    app.require_subcommand(1);
    app.get_formatter()->column_width(36);

    replace = app.add_subcommand("replace", "替换应用程序文件");
    replace->add_option("-s,--source", replace_values.source, "新应用程序文件路径（源文件）")
        ->type_name("SOURCE")
        ->required();
    replace->add_option("-t,--target", replace_values.target, "目标应用程序路径")
        ->type_name("TARGET")
        ->required();
    replace->add_flag("-v,--verbose", replace_values.verbose, kVerboseHelp);

    restart = app.add_subcommand("restart", "重启应用程序");
    restart->add_option("-a,--app-path", restart_values.app_path, "应用程序路径")
        ->type_name("APP_PATH")
        ->required();
    // In a CLI11 validator, an empty returned string means the value is valid; any other text
    // becomes the error.
    restart->add_option("--wait-time", wait_time_text, "等待时间（秒）")
        ->type_name("WAIT_TIME")
        ->default_str("2")
        ->check(CLI::Validator(
            [](const std::string& text) -> std::string {
              return parse_seconds(text) ? "" : "invalid value '" + text + "': not an unsigned 64-bit decimal number";
            },
            "", "WAIT_TIME"));
    restart->add_flag("-v,--verbose", restart_values.verbose, kVerboseHelp);

    install_dmg = app.add_subcommand("install-dmg", "安装 DMG 文件");
    install_dmg->add_option("-d,--dmg-path", install_dmg_values.dmg_path, "DMG 文件路径")
        ->type_name("DMG_PATH")
        ->required();
    install_dmg->add_option("-t,--target-dir", install_dmg_values.target_dir, "目标安装目录")
        ->type_name("TARGET_DIR")
        ->default_str("/Applications");
    install_dmg->add_flag("-v,--verbose", install_dmg_values.verbose, kVerboseHelp);

    cleanup = app.add_subcommand("cleanup", "清理临时文件");
    cleanup->add_option("--temp-dir", cleanup_values.temp_dir, "临时文件目录")
        ->type_name("TEMP_DIR")
        ->default_str("/tmp");
    cleanup->add_option("--pattern", cleanup_values.pattern, "文件名模式")
        ->type_name("PATTERN")
        ->default_str("zembrit_*");
    cleanup->add_flag("-v,--verbose", cleanup_values.verbose, kVerboseHelp);

    help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
    help->add_option("subcommand", help_topic, "The subcommand whose help to print")->type_name("COMMAND");
    for (CLI::App* sub : {replace, restart, install_dmg, cleanup, help}) {
      sub->set_help_flag("-h,--help", "Print this help message and exit");
    }
  }

  std::string usage_hint() const {
    return fmt_usage() + "\n\nFor more information, try '--help'.\n";
  }

  // Names the first of the four working subcommands that was parsed. If none was, including when
  // only "help" was parsed, it gives the generic "<COMMAND>" form.
  std::string fmt_usage() const {
    for (CLI::App* sub : {replace, restart, install_dmg, cleanup}) {
      if (sub->parsed()) return std::string("Usage: ") + kProgramName + " " + sub->get_name() + " [OPTIONS]";
    }
    return std::string("Usage: ") + kProgramName + " <COMMAND>";
  }
};

}  // namespace

std::variant<RelauncherCli, ParserAnswer> parse_command_line(const std::vector<std::string>& args) {
  auto d = std::make_unique<Description>();
  // With no arguments at all, the full help goes to standard error with status 2.
  if (args.empty()) return ParserAnswer{2, "", d->app.help()};

  const std::string& first = args.front();
  // A first word that is not an option must be a subcommand name. Checking it here lets the
  // message quote the word itself.
  if (!first.starts_with('-')) {
    bool known = false;
    for (const CLI::App* sub : d->app.get_subcommands({})) known = known || sub->check_name(first);
    if (!known) {
      return ParserAnswer{2, "", "error: unrecognized subcommand '" + first + "'\n\n" + d->usage_hint()};
    }
  }

  // CLI11's vector overload of parse takes the arguments from the back, so the list is reversed
  // first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    d->app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // "-h" under a subcommand marks that subcommand as parsed, so that subcommand's help is
    // printed rather than the top level's.
    for (CLI::App* sub : {d->replace, d->restart, d->install_dmg, d->cleanup, d->help}) {
      if (sub->parsed()) return ParserAnswer{0, sub->help(kProgramName), ""};
    }
    return ParserAnswer{0, d->app.help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParserAnswer{0, d->app.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::CallForVersion& e) {
    return ParserAnswer{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    // Top-level arguments that no subcommand took ("-v" alone) are the real fault, not the
    // missing subcommand that the parser checks first.
    const std::vector<std::string> left = d->app.remaining();
    // An empty subcommand list means none was chosen. For "-v" alone, the leftover "-v" is named
    // instead of the missing subcommand.
    if (d->app.get_subcommands().empty() && !left.empty()) {
      return ParserAnswer{2, "", "error: The following argument was not expected: " + left.front() +
                                     "\n\n" + d->usage_hint()};
    }
    return ParserAnswer{2, "", std::string("error: ") + e.what() + "\n\n" + d->usage_hint()};
  }

  if (d->help->parsed()) {
    // App::help() would show the selected subcommand's help, here "help" itself.
    if (d->help_topic.empty()) {
      return ParserAnswer{0, d->app.get_formatter()->make_help(&d->app, kProgramName, CLI::AppFormatMode::Normal), ""};
    }
    CLI::App* topic = nullptr;
    // get_subcommand throws for an unknown topic; that becomes status 2 with the topic quoted.
    try {
      topic = d->app.get_subcommand(d->help_topic.front());
    } catch (const CLI::OptionNotFound&) {
      return ParserAnswer{2, "", "error: unrecognized subcommand '" + d->help_topic.front() + "'\n\n" + d->usage_hint()};
    }
    return ParserAnswer{0, topic->help(kProgramName), ""};
  }
  if (d->replace->parsed()) return RelauncherCli{d->replace_values};
  if (d->restart->parsed()) {
    // Without --wait-time the text keeps its starting "2". Given text has already passed the
    // validator, which uses this same parse.
    d->restart_values.wait_time = parse_seconds(d->wait_time_text).value_or(2);
    return RelauncherCli{d->restart_values};
  }
  if (d->install_dmg->parsed()) return RelauncherCli{d->install_dmg_values};
  // Reached only when cleanup was parsed: exactly one subcommand is required, and every other case
  // returned above.
  return RelauncherCli{d->cleanup_values};
}

}  // namespace zembrit::relauncher
