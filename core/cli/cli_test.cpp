/*
 * Checks Cli::try_parse_from directly, without starting a process. Accepted command lines must
 * give one exact Cli, malformed ones a CliExit with code 2 and the exact stderr text, and help or
 * version a CliExit with code 0 and the exact stdout text. base() is the Cli of an empty command
 * line, and with_print and print_of build the expected print subcommand on top of it. Results are
 * compared with the defaulted operator== of Cli, Commands and PrintCommand, so every field,
 * defaults included, must match.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace zembrit {
namespace {

// Takes a vector by value, so a test can pass a braced list of words that the span then views for
// the call.
std::expected<Cli, CliExit> parse(std::vector<std::string> args) { return Cli::try_parse_from(args); }

// The Cli of an empty command line: no subcommand, no deep links, and log_level set to "DEBUG",
// because the parser always fills it with that default.
Cli base() {
  Cli cli;
  cli.log_level = "DEBUG";
  return cli;
}

// base() with a print subcommand, so only the print fields a case sets differ from an empty
// command line.
Cli with_print(PrintCommand print) {
  Cli cli = base();
  cli.command = Commands{std::move(print)};
  return cli;
}

// Only the path is set, so copies is 1, paper size A4, quality normal, orientation portrait, and
// every flag is off.
PrintCommand print_of(std::string path) {
  PrintCommand p;
  p.path = std::move(path);
  return p;
}

TEST(CliParse, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    Cli expected;
  };
  std::vector<Case> cases;
  cases.push_back({{}, base()});
  cases.push_back({{"print", "doc.pdf"}, with_print(print_of("doc.pdf"))});
  {
    Cli c = base();
    c.command = Commands{PrintersCommand{}};
    cases.push_back({{"printers"}, c});
    c.command = Commands{PresetsCommand{}};
    cases.push_back({{"presets"}, c});
    // An empty value given with "=" stays the empty string and is not replaced by the "DEBUG"
    // default.
    c.log_level = "";
    cases.push_back({{"--log-level=", "presets"}, c});
  }
  // A value is the next word, whatever it spells: here the names of subcommands.
  for (const char* word : {"print", "help", "printers"}) {
    Cli c = base();
    c.log_level = word;
    // The long and short forms must give the same Cli, even when the value spells a subcommand's
    // name.
    cases.push_back({{"--log-level", word}, c});
    cases.push_back({{"-l", word}, c});
  }
  {
    // Every root option and every print option moved away from its default. The two command lines
    // below spell them with short and long forms, in different orders, and with the path before or
    // after the options, and both must give this one Cli.
    PrintCommand p = print_of("https://example.com/a.pdf");
    p.printer = "Office Laser";
    // 0 copies is accepted: the range the parser reports is 0..=4294967295.
    p.copies = 0;
    p.color = p.duplex = p.collate = p.dry_run = true;
    p.paper_size = "Letter";
    // Quality is free text. No value is checked against draft, normal or high.
    p.quality = "anything at all";
    p.orientation = "landscape";
    Cli c = with_print(p);
    c.log_level = "info";
    c.user_script = "hooks.ts";
    c.headless = true;
    cases.push_back({{"-l", "info", "--user-script=hooks.ts", "--headless", "print", "-p", "Office Laser", "-n", "0",
                      "--color", "-d", "--collate", "--dry-run", "-s", "Letter", "-q", "anything at all", "-o",
                      "landscape", "https://example.com/a.pdf"},
                     c});
    // Long forms, values given both with "=" and as the next word, and the path placed before the
    // print options.
    cases.push_back({{"--log-level", "info", "--headless", "--user-script", "hooks.ts", "print",
                      "https://example.com/a.pdf", "--printer=Office Laser", "--copies=0", "--duplex", "--color",
                      "--dry-run", "--collate", "--paper-size", "Letter", "--quality=anything at all",
                      "--orientation=landscape"},
                     c});
  }
  {
    PrintCommand p = print_of("x");
    p.duplex = true;
    p.copies = 3;
    // A cluster of short flags: -d, then -n taking the rest of the word, "3", as its value.
    cases.push_back({{"print", "-dn3", "x"}, with_print(p)});
    // Inside a cluster, "=" also introduces the value.
    cases.push_back({{"print", "-dn=3", "x"}, with_print(p)});
    // A leading "+" is accepted in the number.
    cases.push_back({{"print", "-d", "-n", "+3", "x"}, with_print(p)});
    // The largest std::uint32_t is accepted; one more, 4294967296, is refused in
    // MalformedCommandLines.
    p.copies = 4294967295u;
    // Duplex goes back off because the next command line has no -d.
    p.duplex = false;
    cases.push_back({{"print", "--copies", "4294967295", "x"}, with_print(p)});
  }
  // After "--", a word that starts with "-" is taken as the path.
  cases.push_back({{"print", "--", "-x.pdf"}, with_print(print_of("-x.pdf"))});
  // A lone "-" is a positional word, not an option.
  cases.push_back({{"print", "-"}, with_print(print_of("-"))});
  {
    PrintCommand p = print_of("a.pdf");
    p.printer = "-";
    // A lone "-" is also accepted as an option's value.
    cases.push_back({{"print", "-p", "-", "a.pdf"}, with_print(p)});
  }
  // Deep links, as the system starts the program with them, in any case of the scheme; never a
  // subcommand, also beside options and after "--".
  {
    const std::string link = "zembrit://oauth/callback?token=t&state=s";
    Cli c = base();
    c.deep_links = {link};
    cases.push_back({{link}, c});
    // A deep link is recognised even after "--".
    cases.push_back({{"--", link}, c});
    c.headless = true;
    cases.push_back({{"--headless", link}, c});
    c = base();
    // The scheme matches in any case, and "zembrit:" with nothing after it still counts. Several
    // links are collected in the order given.
    c.deep_links = {"ZEMBRIT://oauth/callback?token=t", "Zembrit:x", "zembrit:"};
    cases.push_back({c.deep_links, c});
    c = base();
    c.deep_links = {link};
    c.command = Commands{PrintersCommand{}};
    // A link before a subcommand does not stop the subcommand from being parsed.
    cases.push_back({{link, "printers"}, c});
  }
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    auto cli = parse(c.args);
    // Asserted so that a refused parse shows its error text and the test never dereferences the
    // missing Cli.
    ASSERT_TRUE(cli.has_value()) << joined << "\n" << cli.error().text;
    EXPECT_EQ(*cli, c.expected) << joined;
  }
}

// Each malformed command line must give exactly the message, an optional tip, a usage line that
// names what was given (for example "zembrit print --color <PATH>"), and the closing --help hint.
TEST(CliParse, MalformedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const std::string kTry = "\n\nFor more information, try '--help'.\n";
  // Among the cases: "zembri:x" is not a deep link and so is read as an unknown subcommand; a flag
  // given twice is refused; a flag given a value is refused; "help bogus" is refused like "bogus"
  // alone.
  const std::vector<Case> cases = {
      {{"--foo"}, "error: unexpected argument '--foo' found\n\nUsage: zembrit [OPTIONS] [COMMAND]" + kTry},
      {{"-x"}, "error: unexpected argument '-x' found\n\nUsage: zembrit [OPTIONS] [COMMAND]" + kTry},
      {{"print"},
       "error: the following required arguments were not provided:\n  <PATH>\n\nUsage: zembrit print <PATH>" + kTry},
      {{"print", "--color"},
       "error: the following required arguments were not provided:\n  <PATH>\n\nUsage: zembrit print --color <PATH>" +
           kTry},
      {{"print", "-n", "-1", "x"},
       "error: unexpected argument '-1' found\n\n  tip: to pass '-1' as a value, use '-- -1'\n\n"
       "Usage: zembrit print [OPTIONS] <PATH>" + kTry},
      {{"print", "--copies=-1", "x"},
       "error: invalid value '-1' for '--copies <COPIES>': -1 is not in 0..=4294967295" + kTry},
      {{"print", "--copies", "4294967296", "x"},
       "error: invalid value '4294967296' for '--copies <COPIES>': 4294967296 is not in 0..=4294967295" + kTry},
      {{"print", "-n", "2.5", "x"},
       "error: invalid value '2.5' for '--copies <COPIES>': invalid digit found in string" + kTry},
      {{"print", "-n=", "x"},
       "error: invalid value '' for '--copies <COPIES>': cannot parse integer from empty string" + kTry},
      {{"print", "x", "--printer"},
       "error: a value is required for '--printer <PRINTER>' but none was supplied" + kTry},
      {{"--log-level"}, "error: a value is required for '--log-level <LOG_LEVEL>' but none was supplied" + kTry},
      {{"print", "--colr", "x"},
       "error: unexpected argument '--colr' found\n\n  tip: a similar argument exists: '--color'\n\n"
       "Usage: zembrit print --color <PATH>" + kTry},
      {{"print", "x", "y"}, "error: unexpected argument 'y' found\n\nUsage: zembrit print [OPTIONS] <PATH>" + kTry},
      {{"print", "--printer", "a", "--printer", "b", "x"},
       "error: the argument '--printer <PRINTER>' cannot be used multiple times\n\n"
       "Usage: zembrit print [OPTIONS] <PATH>" + kTry},
      {{"--headless", "--headless"},
       "error: the argument '--headless' cannot be used multiple times\n\nUsage: zembrit [OPTIONS] [COMMAND]" + kTry},
      {{"--headless=yes"},
       "error: unexpected value 'yes' for '--headless' found; no more were expected\n\nUsage: zembrit --headless" +
           kTry},
      {{"zembri:x"}, "error: unrecognized subcommand 'zembri:x'\n\nUsage: zembrit [OPTIONS] [COMMAND]" + kTry},
      {{"bogus"}, "error: unrecognized subcommand 'bogus'\n\nUsage: zembrit [OPTIONS] [COMMAND]" + kTry},
      {{"printerz"},
       "error: unrecognized subcommand 'printerz'\n\n  tip: some similar subcommands exist: 'print', "
       "'printers'\n\nUsage: zembrit [OPTIONS] [COMMAND]" + kTry},
      {{"printers", "x"}, "error: unexpected argument 'x' found\n\nUsage: zembrit printers" + kTry},
      {{"print", "-V", "x"},
       "error: unexpected argument '-V' found\n\n  tip: to pass '-V' as a value, use '-- -V'\n\n"
       "Usage: zembrit print [OPTIONS] <PATH>" + kTry},
      {{"help", "bogus"}, "error: unrecognized subcommand 'bogus'\n\nUsage: zembrit [OPTIONS] [COMMAND]" + kTry},
  };
  // Every refusal must have exit code 2, and so goes to stderr.
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    auto cli = parse(c.args);
    ASSERT_FALSE(cli.has_value()) << joined;
    EXPECT_EQ(cli.error().exit_code, 2) << joined;
    EXPECT_TRUE(cli.error().to_stderr());
    EXPECT_EQ(cli.error().text, c.text) << joined;
  }
}

// Help and version give a CliExit with code 0, meant for stdout, never a Cli.
TEST(CliParse, HelpAndVersionEndTheParseWithExitCodeZero) {
  // The two help texts are taken from the parser first, so the cases below can compare against
  // them; their exact wording is checked at the end.
  const std::string root_help = parse({"--help"}).error().text;
  const std::string print_help = parse({"print", "--help"}).error().text;
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // Version wins even when an unknown subcommand follows it, and -h works inside a short-flag
  // cluster ("-dh").
  const std::vector<Case> cases = {
      {{"--version"}, "zembrit 0.2.0\n"},
      {{"-V"}, "zembrit 0.2.0\n"},
      {{"--headless", "-V", "bogus"}, "zembrit 0.2.0\n"},
      {{"-h"}, root_help},
      {{"help"}, root_help},
      {{"help", "print"}, print_help},
      {{"print", "-h"}, print_help},
      {{"print", "-dh"}, print_help},
  };
  for (const Case& c : cases) {
    auto cli = parse(c.args);
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().exit_code, 0);
    EXPECT_FALSE(cli.error().to_stderr());
    EXPECT_EQ(cli.error().text, c.text);
  }
  // The root help lists the subcommands and options, and shows the log level's DEBUG default.
  EXPECT_EQ(root_help,
            "A modern printer management tool\n"
            "\n"
            "Usage: zembrit [OPTIONS] [COMMAND]\n"
            "\n"
            "Commands:\n"
            "  print     Print a document\n"
            "  printers  List available printers\n"
            "  presets   Manage presets\n"
            "  help      Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -l, --log-level <LOG_LEVEL>      Optional log-level [default: DEBUG]\n"
            "      --user-script <USER_SCRIPT>  Optional user script path\n"
            "      --headless                   Optional headless\n"
            "  -h, --help                       Print help\n"
            "  -V, --version                    Print version\n");
  // The print help shows the defaults of copies, paper size, quality and orientation.
  EXPECT_EQ(print_help,
            "Print a document\n"
            "\n"
            "Usage: zembrit print [OPTIONS] <PATH>\n"
            "\n"
            "Arguments:\n"
            "  <PATH>  Document path, can be a local path or a URL\n"
            "\n"
            "Options:\n"
            "  -p, --printer <PRINTER>          Printer name\n"
            "  -n, --copies <COPIES>            Number of copies [default: 1]\n"
            "      --color                      Enable color printing\n"
            "  -d, --duplex                     Enable duplex printing\n"
            "      --collate                    Enable collate printing\n"
            "      --dry-run                    Dry run, don't actually print\n"
            "  -s, --paper-size <PAPER_SIZE>    Paper size (e.g., A4, Letter) [default: A4]\n"
            "  -q, --quality <QUALITY>          Print quality (draft, normal, high) [default: normal]\n"
            "  -o, --orientation <ORIENTATION>  Page orientation (portrait, landscape) [default: portrait]\n"
            "  -h, --help                       Print help\n");
  // Presets takes no options, so its help lists only -h.
  EXPECT_EQ(parse({"help", "presets"}).error().text,
            "Manage presets\n\nUsage: zembrit presets\n\nOptions:\n  -h, --help  Print help\n");
}

}  // namespace
}  // namespace zembrit
