// The library search keeps process-wide state (app folder, one extraction per process), so every
// case runs the probe program in a fresh process.
#include "pdf/pdfium_library.h"

#include <gtest/gtest.h>

#include "pdf/environment.h"
#include "pdf/testing/child_process.h"
#include "tests/support/temp_dir.h"

namespace zembrit::pdf {
namespace {

namespace fs = std::filesystem;
using testing::run_child;

// The probe program each case runs; the tests give it commands such as "set_app_dir <dir>", "find"
// and "available" and look for lines it prints, like "find ok <path>", "find err <message>",
// "available true" and "log DEBUG <message>".
fs::path probe() { return testing::build_dir() / "tests" / "pdf_probe"; }
// The library from the build, which every extracted file must match byte for byte.
fs::path real_library() { return testing::build_dir() / "lib" / "libpdfium.so"; }
// For the name "fake_pdfium" this gives build_dir/tests/fake_pdfium/libfake_pdfium.so.
fs::path fake_library(const std::string& name) {
  return testing::build_dir() / "tests" / "fake_pdfium" / ("lib" + name + ".so");
}

// Each case gets a fresh temporary folder. app_ is only a path inside it, not created, so the
// first lookup must make app/lib itself, and candidate_ is where extraction writes.
class LibrarySearchTest : public ::testing::Test {
 protected:
  // Runs the probe without ZEMBRIT_PDFIUM_PATH unless `env_path` is given.
  testing::ChildResult run(const std::vector<std::string>& args,
                           std::optional<std::string> env_path = std::nullopt,
                           const fs::path& program = probe()) {
    auto result = run_child(program, args, {{"ZEMBRIT_PDFIUM_PATH", env_path}});
    // A nonzero exit fails the case, but the result is still returned so that the later checks
    // show the probe's output too.
    EXPECT_EQ(result.status, 0) << result.output;
    return result;
  }
  // Wrapping both in newlines matches whole lines only: "find ok /a/lib" does not match within
  // "find ok /a/lib2". A last line without a trailing newline is never found.
  static bool has(const testing::ChildResult& r, const std::string& line) {
    return ("\n" + r.output).find("\n" + line + "\n") != std::string::npos;
  }
  static bool same_as_built_library(const fs::path& file) {
    return testing::read_file(file) == testing::read_file(real_library());
  }

  testing::TempDir dir_{"pdf-library"};
  fs::path app_ = dir_ / "app";
  fs::path candidate_ = app_ / "lib" / "libpdfium.so";
};

// The cases share one folder, and their order matters. The UTF-8 case runs first and expects
// candidate_ not to exist. The second case extracts into it, so swapping them would break the
// first check.
TEST_F(LibrarySearchTest, AnExistingUtf8EnvironmentPathWinsAndNothingIsExtracted) {
  // A copy of the library under a name that is not UTF-8: such a value is not taken.
  const fs::path not_utf8 = dir_ / "lib\xff.so";
  fs::copy_file(real_library(), not_utf8);
  const struct {
    const char* name;
    fs::path env_path;
    bool used;
  } cases[] = {
      {"existing file", real_library(), true},
      {"existing file, name not UTF-8", not_utf8, false},
  };
  for (const auto& c : cases) {
    auto r = run({"set_app_dir", app_.string(), "find"}, c.env_path.string());
    const std::string from_env =
        "log DEBUG Using PDFium library from ZEMBRIT_PDFIUM_PATH: " + c.env_path.string();
    EXPECT_EQ(has(r, from_env), c.used) << c.name << "\n" << r.output;
    // When the environment value is refused, the lookup falls back to the app folder, where it
    // extracts the embedded library.
    const fs::path found = c.used ? c.env_path : candidate_;
    EXPECT_TRUE(has(r, "find ok " + found.string())) << c.name << "\n" << r.output;
    EXPECT_EQ(fs::exists(candidate_), !c.used) << c.name;
  }
}

// Each text is paired with whether is_valid_utf8 accepts it. PrintToString shows the raw bytes
// escaped when a case fails.
TEST(Utf8Test, WellFormedTextOnly) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"C:\\Users\\\xc3\xa9mile\\pdfium.dll", true},
      {"\xe2\x82\xac \xf0\x9f\x96\xa8 \xf4\x8f\xbf\xbf", true},
      {"\xff", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"a\x80", false},             // lone continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
  }
}

TEST_F(LibrarySearchTest, FirstLookupExtractsIntoTheAppFolder) {
  // A missing environment path is ignored without a word.
  auto r = run({"set_app_dir", app_.string(), "find", "find"}, (dir_ / "missing.so").string());
  EXPECT_TRUE(has(r, "log DEBUG Set PDFium app directory to: Some(\"" + app_.string() + "\")"))
      << r.output;
  EXPECT_EQ(r.output.find("ZEMBRIT_PDFIUM_PATH"), std::string::npos) << r.output;
  EXPECT_TRUE(has(r, "log DEBUG Creating lib directory at: " + (app_ / "lib").string())) << r.output;
  EXPECT_TRUE(has(r, "log DEBUG Extracting embedded PDFium library to: " + candidate_.string()))
      << r.output;
  EXPECT_TRUE(has(r, "log DEBUG Successfully extracted PDFium library")) << r.output;
  // Both lookups give the file; only the first wrote it.
  std::size_t found = 0;
  // Each hit restarts the search one byte later, counting every occurrence. The two "find"
  // commands should give two hits, while only one "Extracting embedded" line shows that the second
  // lookup reused the file.
  for (std::size_t at = 0; (at = r.output.find("find ok " + candidate_.string(), at)) != std::string::npos; ++at) ++found;
  EXPECT_EQ(found, 2u) << r.output;
  std::size_t extracted = 0;
  for (std::size_t at = 0; (at = r.output.find("Extracting embedded", at)) != std::string::npos; ++at) ++extracted;
  EXPECT_EQ(extracted, 1u) << r.output;
  EXPECT_TRUE(same_as_built_library(candidate_));

  // A later process finds the file in place and loads it.
  auto again = run({"set_app_dir", app_.string(), "find", "available"});
  EXPECT_TRUE(has(again, "log DEBUG PDFium library already exists at: " + candidate_.string()))
      << again.output;
  EXPECT_EQ(again.output.find("Extracting"), std::string::npos) << again.output;
  EXPECT_TRUE(has(again, "available true")) << again.output;
  EXPECT_TRUE(has(again, "log DEBUG Successfully verified PDFium library - FPDF_InitLibrary "
                         "function found"))
      << again.output;
}

TEST_F(LibrarySearchTest, ALibraryThatDoesNotLoadIsReplaced) {
  // A file that exists but does not load is overwritten with the embedded library instead of being
  // returned.
  testing::write_file(candidate_, "garbage, not a library");
  auto r = run({"set_app_dir", app_.string(), "find"});
  EXPECT_TRUE(has(r, "log DEBUG Existing PDFium library found but not accessible: LoadLibraryExW failed"))
      << r.output;
  EXPECT_TRUE(has(r, "find ok " + candidate_.string())) << r.output;
  EXPECT_TRUE(same_as_built_library(candidate_));
}

TEST_F(LibrarySearchTest, WithoutAppFolderTheExecutablesFolderIsUsed) {
  // Without "set_app_dir", the library goes next to the running executable, so the probe is copied
  // into dir_/bin to see where extraction lands.
  const fs::path copy = dir_ / "bin" / "pdf_probe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(probe(), copy);
  auto r = run({"find"}, std::nullopt, copy);
  EXPECT_TRUE(has(r, "log DEBUG No app_dir set, falling back to executable directory")) << r.output;
  EXPECT_TRUE(has(r, "find ok " + (dir_ / "bin" / "libpdfium.so").string())) << r.output;
  EXPECT_TRUE(same_as_built_library(dir_ / "bin" / "libpdfium.so"));
}

TEST_F(LibrarySearchTest, FailedExtractionIsNotRetriedInTheSameProcess) {
  // A file where the app folder should be: no "lib" folder can be made in it, nothing written.
  testing::write_file(app_, "in the way");
  // The first find fails extracting. The second find skips extraction, since it was already tried
  // this process, and reports the file missing. "available" then logs that same error and answers
  // false.
  auto r = run({"set_app_dir", app_.string(), "find", "find", "available"});
  EXPECT_TRUE(r.output.find("log DEBUG Failed to create lib directory: ") != std::string::npos)
      << r.output;
  EXPECT_TRUE(r.output.find("log DEBUG Failed to create PDFium library file: ") != std::string::npos)
      << r.output;
  EXPECT_TRUE(has(r, "find err Failed to extract PDFium library to " + candidate_.string()))
      << r.output;
  EXPECT_TRUE(has(r, "log DEBUG Already attempted extraction and file doesn't exist, skipping"))
      << r.output;
  EXPECT_TRUE(has(r, "find err PDFium library not available at " + candidate_.string()))
      << r.output;
  EXPECT_TRUE(has(r, "log DEBUG Failed to extract PDFium library: PDFium library not available at " +
                         candidate_.string()))
      << r.output;
  EXPECT_TRUE(has(r, "log DEBUG PDFium library is not available")) << r.output;
  EXPECT_TRUE(has(r, "available false")) << r.output;
}

TEST_F(LibrarySearchTest, AvailabilityCheckExplainsWhyALibraryIsUnusable) {
  const fs::path junk = dir_ / "junk.so";
  // 4096 bytes of 'x', a file that exists but is no library.
  testing::write_file(junk, std::string(4096, 'x'));
  const struct {
    const char* name;
    fs::path library;
    std::vector<std::string> lines;
  } cases[] = {
      {"not a library", junk,
       {"log DEBUG Failed to load PDFium library from " + junk.string() + ": LoadLibraryExW failed",
        "log DEBUG Error code: 193",
        "log DEBUG Error code 193 indicates architecture mismatch. Make sure you're using the "
        "correct 32/64-bit version.",
        "log DEBUG PDFium library is not available", "available false"}},
      {"no FPDF_InitLibrary", fake_library("fake_pdfium_missing_0"),
       {"log DEBUG PDFium library loaded but could not find FPDF_InitLibrary function: "
        "GetProcAddress failed",
        "log DEBUG PDFium library is not available", "available false"}},
      {"stand-in with every function", fake_library("fake_pdfium"),
       {"log DEBUG Attempting to load PDFium from: " + fake_library("fake_pdfium").string(),
        "available true"}},
  };
  for (const auto& c : cases) {
    // No app folder is set; the environment value names an existing file, so each library is
    // loaded from that path directly.
    auto r = run({"available"}, c.library.string());
    for (const auto& line : c.lines) EXPECT_TRUE(has(r, line)) << c.name << ": " << line << "\n" << r.output;
  }
}

}  // namespace
}  // namespace zembrit::pdf
