/*
 * Table tests for parse_paper_dimensions and paper_size_mm that check both the returned size and
 * the exact log lines a LogCapture collects during each call. The cases show which pattern matches
 * first: any "{w}x{h}in|mm", then "*" or "_x_" separators, then a bare pair in millimetres. One
 * test compiles a locale that uses a comma as decimal point and shows that numbers still read with
 * a point. The last test shows that paper_size_mm always returns a size, logging only for parsed
 * or unknown names.
 */
#include "winprint/media_size.h"

#include <gtest/gtest.h>

#include <locale.h>

#include <cstdlib>
#include <limits>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/skip.h"

namespace zembrit::winprint {
namespace {

// One row of the parse table.
struct Case {
  std::string name;
  std::optional<MediaSize> size;  // of parse_paper_dimensions
  const char* log;                // the one line logged, or nullptr
};

// "A100x150" and "100x150 " fail because the bare pattern is anchored at both ends,
// "custom_mm_100x150" has no unit after its numbers, "4X6IN" fails because matching is
// case-sensitive, and 1 followed by 40 zeros overflows float, so it reads and logs as inf.
TEST(MediaSizeTest, ParsesSizesOutOfMediaNames) {
  const Case cases[] = {
      {"Custom.4x8in", MediaSize{4 * 25.4f, 8 * 25.4f}, "Found CUPS format paper size: 4x8in"},
      {"na_legal_8.5x14in", MediaSize{8.5f * 25.4f, 14 * 25.4f},
       "Found CUPS format paper size: 8.5x14in"},
      {"iso_a5_148x210mm", MediaSize{148, 210}, "Found CUPS format paper size: 148x210mm"},
      {"na_number-10_4.125x9.5in", MediaSize{4.125f * 25.4f, 9.5f * 25.4f},
       "Found CUPS format paper size: 4.125x9.5in"},
      {"4*6in", MediaSize{101.6f, 152.4f}, "Found IPP format paper size: 4x6in"},
      {"roll_10_x_20mm", MediaSize{10, 20}, "Found IPP format paper size: 10x20mm"},
      {"100x150", MediaSize{100, 150}, "Found simple format paper size: 100x150mm"},
      {"100*150", MediaSize{100, 150}, "Found simple format paper size: 100x150mm"},
      {"12.5x30", MediaSize{12.5f, 30}, "Found simple format paper size: 12.5x30mm"},
      // Numbers are written out in full, never in exponent form.
      {"100000000000000000000x5mm", MediaSize{1e20f, 5},
       "Found CUPS format paper size: 100000000000000000000x5mm"},
      {"0.0000001x5mm", MediaSize{1e-7f, 5}, "Found CUPS format paper size: 0.0000001x5mm"},
      {"0x0", MediaSize{0, 0}, "Found simple format paper size: 0x0mm"},
      {"20000000*0.5", MediaSize{2e7f, 0.5f}, "Found simple format paper size: 20000000x0.5mm"},
      {"1" + std::string(40, '0') + "x5mm", MediaSize{std::numeric_limits<float>::infinity(), 5},
       "Found CUPS format paper size: infx5mm"},
      {"A100x150", std::nullopt, nullptr},
      {"custom_mm_100x150", std::nullopt, nullptr},
      {"100x150 ", std::nullopt, nullptr},
      {"A4", std::nullopt, nullptr},
      {"Letter", std::nullopt, nullptr},
      {"Custom.4x6", std::nullopt, nullptr},
      {"4X6IN", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so the messages come from this call only.
    testing::LogCapture logs;
    const auto size = parse_paper_dimensions(c.name);
    EXPECT_EQ(size, c.size) << c.name;
    const auto messages = logs.messages();
    if (c.log) {
      EXPECT_EQ(messages, std::vector<std::string>{c.log}) << c.name;
    } else {
      EXPECT_TRUE(messages.empty()) << c.name << ": " << logs.text();
    }
  }
}

// The windowed program runs in the user's locale; a comma as decimal point there must not change
// how "8.5" reads. The locale is compiled into a temporary folder (LOCPATH) for the test.
TEST(MediaSizeTest, NumbersReadTheSameInACommaLocale) {
  testing::TempDir dir{"comma-locale"};
  testing::write_file(dir / "comma.def",
                      "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\n"
                      "grouping 3;3\nEND LC_NUMERIC\n");
  // -c makes localedef write the locale despite warnings; the result goes to dir/comma.
  const std::string compile = "localedef -c -i '" + (dir / "comma.def").string() +
                              "' -f ANSI_X3.4-1968 '" + (dir / "comma").string() + "' >/dev/null 2>&1";
  // The exit code is ignored; a failed build shows up when setlocale returns null.
  std::system(compile.c_str());
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  const char* set = ::setlocale(LC_NUMERIC, "comma");
  ::unsetenv("LOCPATH");
  if (!set) ZEMBRIT_SKIP_WITHOUT_PEER() << "localedef could not build a test locale";
  struct Restore {
    // Puts LC_NUMERIC back to "C" when the scope ends, even after a failed assertion.
    ~Restore() { ::setlocale(LC_NUMERIC, "C"); }
  } restore;
  // Under a comma locale strtof stops at the '.', so "8.5" reads as 8; this proves the locale is
  // active.
  ASSERT_EQ(std::strtof("8.5", nullptr), 8.0f) << "the test locale reads a comma as decimal point";

  testing::LogCapture logs;
  // Not a fixed name, so it is parsed: 8.5 * 25.4 = 215.9 and 14 * 25.4 = 355.6.
  const MediaSize legal = paper_size_mm("na_legal_8.5x14in");
  const auto simple = parse_paper_dimensions("12.5x30");
  EXPECT_FLOAT_EQ(legal.width, 215.9f);
  EXPECT_FLOAT_EQ(legal.height, 355.6f);
  EXPECT_EQ(simple, (MediaSize{12.5f, 30}));
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Found CUPS format paper size: 8.5x14in",
                                                       "Found simple format paper size: 12.5x30mm"}));
}

TEST(MediaSizeTest, PaperSizeAlwaysGivesASize) {
  const struct {
    const char* name;
    MediaSize size;
    // Fixed names return without logging; parsed names log a debug line, and unknown names log a
    // warning.
    bool logs;
  } cases[] = {
      {"na_letter_8.5x11in", {215.9f, 279.4f}, false},
      {"iso_a4_210x297mm", {210, 297}, false},
      {"Custom.4x6in", {101.6f, 152.4f}, false},
      {"Custom.4x8in", {101.6f, 203.2f}, true},
      {"na_legal_8.5x14in", {215.9f, 355.6f}, true},
      {"na_number-10_4.125x9.5in", {104.775f, 241.3f}, true},
      // No size to be read and no fixed name: A4, and a warning naming it.
      {"custom_mm_100x150", {210, 297}, true},
      {"Tabloid", {210, 297}, true},
      // The names the window offers are fixed names.
      {"A4", {210, 297}, false},
      {"A5", {148, 210}, false},
      {"Letter", {215.9f, 279.4f}, false},
      {"Legal", {215.9f, 355.6f}, false},
      {"Envelope", {104.775f, 241.3f}, false},
      {"Custom.4x6", {101.6f, 152.4f}, false},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    const MediaSize size = paper_size_mm(c.name);
    EXPECT_FLOAT_EQ(size.width, c.size.width) << c.name;
    EXPECT_FLOAT_EQ(size.height, c.size.height) << c.name;
    EXPECT_EQ(!logs.messages().empty(), c.logs) << c.name;
  }
  testing::LogCapture logs;
  paper_size_mm("Tabloid");
  // The warning gives the unknown name in quotes and the A4 fallback.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"Unknown paper size \"Tabloid\", using A4 (210 x 297 mm)"});
}

}  // namespace
}  // namespace zembrit::winprint
