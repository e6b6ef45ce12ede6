/*
 * Tests the embedded example script and the file work. One test compares the linked-in bytes with
 * the asset on disk and checks their size, their line count and each hook's declaration. Another
 * writes into a fresh nested folder and checks that a second run leaves an edited copy alone. The
 * last covers a folder in the way, a file where the scripts folder should be, and a folder that
 * cannot be created.
 */
#include "reactor/example_script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace zembrit::reactor {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened reads as empty.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ExampleScript, TheEmbeddedExampleIsTheAsset) {
  const std::string asset = read_file(testing::source_dir() / "assets" / "index.ts.example");
  EXPECT_EQ(example_script(), asset);
  // The fixed size and line count must be updated with any change to the asset.
  EXPECT_EQ(example_script().size(), 4380u);
  EXPECT_EQ(std::count(asset.begin(), asset.end(), '\n'), 123);
  for (const char* hook : {"hello()", "created(", "queue(", "started(", "fetch(", "prepare(", "error(", "completed("})
    EXPECT_NE(asset.find(std::string("async ") + hook), std::string::npos) << hook;
}

TEST(ExampleScript, WrittenOnceIntoAFreshFolderThenLeftAlone) {
  testing::TempDir tmp;
  const fs::path scripts = tmp.path() / "a" / "scripts";
  testing::LogCapture logs;
  write_example_script_file(scripts);
  EXPECT_TRUE(logs.contains("Creating directory: \"" + scripts.string() + "\""));
  EXPECT_TRUE(logs.contains("Successfully wrote index.ts.example"));
  EXPECT_EQ(read_file(scripts / "index.ts.example"), example_script());

  // A second start keeps the user's edits.
  std::ofstream(scripts / "index.ts.example") << "edited";
  write_example_script_file(scripts);
  EXPECT_TRUE(logs.contains("index.ts.example already exists at \"" + (scripts / "index.ts.example").string() +
                            "\", skipping"));
  EXPECT_EQ(read_file(scripts / "index.ts.example"), "edited");
  EXPECT_FALSE(fs::exists(scripts / "index.ts")) << "the user's script is never written";
}

TEST(ExampleScript, WhatStandsInTheWay) {
  testing::TempDir tmp;
  testing::LogCapture logs;
  // A folder of that name: nothing written, no error.
  fs::create_directories(tmp.path() / "s1" / "index.ts.example");
  write_example_script_file(tmp.path() / "s1");
  EXPECT_FALSE(logs.contains(log::Level::Error, ""));

  // A file in place of the scripts folder.
  std::ofstream(tmp.path() / "s2") << "x";
  write_example_script_file(tmp.path() / "s2");
  // s2 exists, so no folder is created, and fopen of a path under a regular file fails.
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to create index.ts.example file: "));

  // A folder that cannot be created (not for root, who may create anything).
  if (::geteuid() != 0) {
    fs::create_directories(tmp.path() / "ro");
    // Read and search but no write permission, so creating scripts inside ro fails.
    fs::permissions(tmp.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    write_example_script_file(tmp.path() / "ro" / "scripts");
    EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to create directory "));
  }
}

}  // namespace
}  // namespace zembrit::reactor
