/*
 * Tests loading and saving preferences.toml. A parameterised table of texts is each written to a
 * temporary folder and loaded. The result must be either the expected record with source File, or
 * the defaults with source Unusable and a WARN line holding the given cause, and the file must be
 * byte for byte the same afterwards. Save tests check the exact text, the 0600 and 0700 modes,
 * that no temporary file is left behind, that an error names the path, and that Python's tomllib
 * reads the same record, including escaped characters.
 */
#include "app_state/preferences_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace zembrit::app_state {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The six required keys. Each value other than the defaults (silent, cloud_print, auto_share) is
// set to match required_only().
constexpr std::string_view kRequired =
    "language = \"en\"\njob_handling_mode = \"silent\"\ncloud_print = true\n"
    "auto_start = false\nauto_share = true\npause_printing = false\n";

// Leans on the defaults for language "en" and false auto_start and pause_printing. default_preset
// is reset because the defaults set it to "Default", and kRequired does not name it.
Preferences required_only() {
  Preferences p;
  p.job_handling_mode = "silent";
  p.cloud_print = true;
  p.auto_share = true;
  p.default_preset.reset();
  return p;
}

struct LoadCase {
  const char* name;
  std::string text;
  // A rejected text must load as Preferences::defaults() as a whole, never with some keys kept.
  std::optional<Preferences> expected;  // nothing: rejected, the defaults apply
  // Must appear somewhere in the captured logs for a rejected case.
  std::string cause;                    // part of the WARN line when rejected
};

std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}
// "a.a.a": a key of `parts` parts.
std::string dotted(int parts) { return repeat("a.", parts - 1) + "a"; }

std::vector<LoadCase> load_cases() {
  Preferences full = required_only();
  full.default_preset = "Labels";
  full.default_printer = "Zebra \"ZD420\"";
  full.default_paper_size = "4x6";
  Preferences capital = required_only();
  capital.job_handling_mode = "Silent";
  // The 100,000-part keys, arrays and inline tables must be refused by the depth limit of 512
  // levels rather than overflow the stack. The tricky-string cases put such a key after a string
  // or comment with odd quotes, so the refusal shows that the scan found each string's true end
  // and still saw the deep key. The valid cases use dotted(500), which stays under the limit.
  return {
      {"required keys only", std::string(kRequired), required_only(), ""},
      {"all keys", std::string(kRequired) +
                       "default_preset = \"Labels\"\ndefault_printer = \"Zebra \\\"ZD420\\\"\"\n"
                       "default_paper_size = '4x6'\n",
       full, ""},
      {"extra keys", std::string(kRequired) + "theme = \"dark\"\n[window]\nwidth = 3\n",
       required_only(), ""},
      {"mode text kept as written",
       "language = \"en\"\njob_handling_mode = \"Silent\"\ncloud_print = true\nauto_start = false\n"
       "auto_share = true\npause_printing = false\n",
       capital, ""},
      {"missing required key",
       "language = \"en\"\njob_handling_mode = \"silent\"\ncloud_print = true\nauto_start = false\n"
       "pause_printing = false\n",
       std::nullopt, "missing key `auto_share`"},
      {"wrong type", "language = \"en\"\njob_handling_mode = \"silent\"\ncloud_print = \"yes\"\n"
                     "auto_start = false\nauto_share = true\npause_printing = false\n",
       std::nullopt, "`cloud_print` must be a boolean, found string"},
      {"optional key of another type", std::string(kRequired) + "default_printer = 3\n",
       std::nullopt, "`default_printer` must be a string, found integer"},
      {"repeated key", std::string(kRequired) + "language = \"de\"\n", std::nullopt, "line 7"},
      {"empty file", "", std::nullopt, "missing key `language`"},
      {"not TOML", "language: en\n", std::nullopt, "line 1"},
      {"not UTF-8", std::string(kRequired) + "default_preset = \"\xff\"\n", std::nullopt,
       "valid UTF-8"},
      // 100,000 levels of tables, arrays or inline tables are refused before they are built.
      {"100,000-part table header", std::string(kRequired) + "[" + dotted(100'000) + "]\nx = 1\n", std::nullopt,
       "keys nest deeper than 512 levels"},
      {"100,000-part dotted key", std::string(kRequired) + dotted(100'000) + " = 1\n", std::nullopt,
       "keys nest deeper than 512 levels"},
      {"100,000 nested arrays", std::string(kRequired) + "x = " + std::string(100'000, '[') + std::string(100'000, ']') + "\n",
       std::nullopt, "exceeded maximum nested value depth"},
      {"100,000 nested inline tables", std::string(kRequired) + "x = " + repeat("{a = ", 100'000) + "1" +
           std::string(100'000, '}') + "\n",
       std::nullopt, "exceeded maximum nested value depth"},
      // Strings whose end a scan can miss, each followed by a 100,000-part key: refused, never a
      // crash.
      {"multi-line basic string closed by four quotes",
       std::string(kRequired) + R"(y = """a"""")" + "\n" + dotted(100'000) + " = 1\n", std::nullopt,
       "keys nest deeper than 512 levels"},
      {"multi-line basic string closed by five quotes",
       std::string(kRequired) + R"(y = """a""""")" + "\n" + dotted(100'000) + " = 1\n", std::nullopt,
       "keys nest deeper than 512 levels"},
      {"multi-line literal string closed by four quotes",
       std::string(kRequired) + "y = '''a''''\n" + dotted(100'000) + " = 1\n", std::nullopt,
       "keys nest deeper than 512 levels"},
      {"multi-line literal string closed by five quotes",
       std::string(kRequired) + "y = '''a'''''\n" + dotted(100'000) + " = 1\n", std::nullopt,
       "keys nest deeper than 512 levels"},
      {"quotes inside multi-line strings",
       std::string(kRequired) + "y = \"\"\"\n\"\" \" ''' \"\"\"\nz = '''\n' '' \"\"\" '''\n" + dotted(100'000) +
           " = 1\n",
       std::nullopt, "keys nest deeper than 512 levels"},
      {"escaped quotes and backslashes",
       std::string(kRequired) + R"(y = "a\"b")" + "\n" + R"(w = "c\\")" + "\n" + R"(v = """d\"""e\\""")" + "\n" +
           dotted(100'000) + " = 1\n",
       std::nullopt, "keys nest deeper than 512 levels"},
      {"a literal string has no escapes", std::string(kRequired) + R"(y = 'a\')" + "\n" + dotted(100'000) + " = 1\n",
       std::nullopt, "keys nest deeper than 512 levels"},
      {"a line-ending backslash",
       std::string(kRequired) + "y = \"\"\"a \\\n  b\"\"\"\n" + dotted(100'000) + " = 1\n", std::nullopt,
       "keys nest deeper than 512 levels"},
      {"comments holding quotes",
       std::string(kRequired) + "# \" ' \"\"\" '''\nq = 1 # '''\n" + dotted(100'000) + " = 1\n", std::nullopt,
       "keys nest deeper than 512 levels"},
      {"a quoted key holding dots",
       std::string(kRequired) + "\"" + dotted(600) + "\" = 1\n\"\"\"x\"\"\" = 2\n" + dotted(100'000) + " = 1\n",
       std::nullopt, ""},
      {"a basic string left open at its line's end",
       std::string(kRequired) + "y = \"a\\\n" + dotted(100'000) + " = 1\n\"\n", std::nullopt, ""},
      {"tricky strings that are valid",
       std::string(kRequired) + R"(y = """a"""")" + "\nz = '''b'''''\n" + R"(w = "c\"")" + "\n" + dotted(500) +
           " = 1\n",
       required_only(), ""},
      {"dots in strings and comments", std::string(kRequired) + "# " + std::string(600, '.') + "\ntheme = \"" +
           std::string(600, '.') + "\"\nfont = '" + std::string(600, '.') + "'\nnote = \"\"\"\n" +
           std::string(600, '.') + "\"\"\"\n[window]\n" + dotted(500) + " = 1\n",
       required_only(), ""},
  };
}

class LoadPreferences : public ::testing::TestWithParam<LoadCase> {};

// Every case writes its text, loads it once, and branches on whether a record is expected.
TEST_P(LoadPreferences, ReadsOrFallsBackToDefaultsWhole) {
  const LoadCase& c = GetParam();
  TempDir dir;
  testing::write_file(dir / "preferences.toml", c.text);
  LogCapture logs;
  auto loaded = load_preferences_from(dir.path());
  const std::string path = (dir / "preferences.toml").string();
  if (c.expected) {
    EXPECT_EQ(loaded.preferences, *c.expected) << c.name;
    EXPECT_EQ(loaded.source, PreferencesSource::File);
    EXPECT_TRUE(logs.contains(log::Level::Debug, "Loaded preferences from: " + path)) << logs.text();
  } else {
    EXPECT_EQ(loaded.preferences, Preferences::defaults()) << c.name;
    EXPECT_EQ(loaded.source, PreferencesSource::Unusable);
    EXPECT_TRUE(logs.contains(log::Level::Warn, "Failed to load preferences from " + path + ": "))
        << logs.text();
    EXPECT_TRUE(logs.contains(c.cause)) << c.name << "\n" << logs.text();
    EXPECT_TRUE(logs.contains(", using defaults"));
  }
  // Holds for both valid and rejected texts: loading must never rewrite or repair the file.
  EXPECT_EQ(testing::read_file(dir / "preferences.toml"), c.text) << "loading never writes";
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadPreferences, ::testing::ValuesIn(load_cases()));

// The config folder does not exist, so the read fails with ENOENT and the source is Missing.
TEST(LoadPreferencesTest, NoFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  LogCapture logs;
  auto loaded = load_preferences_from(dir / "config");
  EXPECT_EQ(loaded.source, PreferencesSource::Missing);
  const Preferences& p = loaded.preferences;
  EXPECT_EQ(p.language, "en");
  EXPECT_EQ(p.job_handling_mode, "confirm");
  EXPECT_FALSE(p.cloud_print || p.auto_start || p.auto_share || p.pause_printing);
  EXPECT_EQ(p.default_preset, "Default");
  EXPECT_FALSE(p.default_printer || p.default_paper_size);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Failed to load preferences from " +
                                                  (dir / "config" / "preferences.toml").string()))
      << logs.text();
  // Loading must not create the folder it looks in.
  EXPECT_FALSE(std::filesystem::exists(dir / "config"));
}

TEST(SavePreferencesTest, WritesTheKnownKeysInOrderPrivately) {
  TempDir dir;
  // Two missing levels, so saving must create both before it writes.
  auto folder = dir / "a" / "config";
  Preferences p = required_only();
  p.default_preset = "Default";
  LogCapture logs;
  ASSERT_TRUE(save_preferences(p, folder));
  auto path = folder / "preferences.toml";
  EXPECT_EQ(testing::read_file(path),
            "language = \"en\"\njob_handling_mode = \"silent\"\ncloud_print = true\n"
            "auto_start = false\nauto_share = true\npause_printing = false\n"
            "default_preset = \"Default\"\n");
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Saved preferences to: " + path.string()));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file mode comes from mkstemp and the folder mode from chmod in write_private_file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but the file is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(SavePreferencesTest, ExtraKeysAreDroppedAndAFileThatIsInTheWayIsReported) {
  TempDir dir;
  testing::write_file(dir / "preferences.toml", std::string(kRequired) + "theme = \"dark\"\n");
  // theme is not a known field, so a load followed by a save drops it and leaves exactly
  // kRequired.
  ASSERT_TRUE(save_preferences(load_preferences(dir.path()), dir.path()));
  EXPECT_EQ(testing::read_file(dir / "preferences.toml"), kRequired);

  // Makes preferences.toml a directory holding a file, so the rename over it fails.
  testing::write_file(dir / "blocked" / "preferences.toml" / "x", "");
  auto failed = save_preferences(Preferences{}, dir / "blocked");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("preferences.toml"), std::string::npos) << failed.error().message;
}

// Python's own TOML reader sees the same record, including texts that need escapes.
TEST(SavePreferencesTest, PythonReadsWhatWeWriteAndWeReadItBack) {
  TempDir dir;
  Preferences p;
  // Has a tab, quotes, a backslash, a newline, a 0x01 byte and non-ASCII letters, so each escape
  // branch of toml_string is used once.
  p.language = "de\t\"quoted\" \\ back\nslash \x01 ünï";
  p.default_printer = "Brother HL-L2350DW";
  p.default_paper_size = "Letter";
  ASSERT_TRUE(save_preferences(p, dir.path()));
  // Needs python3 with tomllib on the path. The script prints the parsed items in file order as
  // JSON.
  auto r = testing::run_program(
      {"python3", "-c",
       "import sys, tomllib, json\n"
       "d = tomllib.load(open(sys.argv[1], 'rb'))\n"
       "print(json.dumps(list(d.items()), ensure_ascii=False))",
       (dir / "preferences.toml").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The JSON order matches the field order that preferences_to_toml writes.
  EXPECT_EQ(r.out,
            "[[\"language\", \"de\\t\\\"quoted\\\" \\\\ back\\nslash \\u0001 ünï\"], "
            "[\"job_handling_mode\", \"confirm\"], [\"cloud_print\", false], "
            "[\"auto_start\", false], [\"auto_share\", false], [\"pause_printing\", false], "
            "[\"default_preset\", \"Default\"], [\"default_printer\", \"Brother HL-L2350DW\"], "
            "[\"default_paper_size\", \"Letter\"]]\n");
  // Reading it back must give the same record, so escaping and parsing agree in both directions.
  EXPECT_EQ(load_preferences(dir.path()), p);
}

}  // namespace
}  // namespace zembrit::app_state
