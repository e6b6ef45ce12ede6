/*
 * Checks read_machine_id against a table of file contents and a missing file, then checks
 * machine_id() against whichever machine-id file this system has.
 */
#include "platform/machine_id.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace zembrit::platform {
namespace {

TEST(MachineId, FileTextWithoutLineBreak) {
  zembrit::testing::TempDir dir;
  struct Case {
    std::string content;
    std::string want;  // "" for an error
  };
  // A trailing "\n" or "\r\n" is dropped; a file holding nothing but a line break fails the same
  // way as an empty one, with "the file is empty" in its message.
  const Case cases[] = {
      {"4f3c9a0e1b2d4c5e8f7a6b5c4d3e2f10\n", "4f3c9a0e1b2d4c5e8f7a6b5c4d3e2f10"},
      {"abc", "abc"},
      {"abc\r\n", "abc"},
      {"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    zembrit::testing::write_file(dir / "machine-id", c.content);
    auto id = read_machine_id(dir / "machine-id");
    if (c.want.empty()) {
      ASSERT_FALSE(id);
      EXPECT_NE(id.error().message.find("the file is empty"), std::string::npos);
    } else {
      EXPECT_EQ(id.value(), c.want);
    }
  }
  auto missing = read_machine_id(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Failed to read " + (dir / "missing").string() + ": No such file or directory");
}

TEST(MachineId, ThisMachine) {
  auto id = machine_id();
  // When /etc/machine-id exists, it is the file machine_id() must read; when only the D-Bus file
  // exists, nothing is checked.
  if (std::filesystem::exists(kMachineIdFile)) {
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, read_machine_id(kMachineIdFile).value());
  } else if (!std::filesystem::exists(kDbusMachineIdFile)) {
    EXPECT_FALSE(id);
  }
}

}  // namespace
}  // namespace zembrit::platform
