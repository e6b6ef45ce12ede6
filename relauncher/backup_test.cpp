/*
 * Checks the backup helpers against fixed inputs. It covers where backup_folder_for places a
 * backup for many spellings of the target, the exact text that backup_info_json writes, and how
 * backup_timestamp turns a time point into UTC text.
 */
#include "backup.h"

#include <gtest/gtest.h>

#include "path_components.h"

namespace zembrit::relauncher {
namespace {

using namespace std::chrono_literals;

TEST(BackupFolder, SitsBesideTheTarget) {
  struct Case {
    std::string target;
    std::string folder;
  };
  // Every case passes the timestamp "T", so each expected folder is a parent plus a name plus
  // "_backup_T". For example, "/opt//zembrit/./app/." collapses to the parent "/opt/zembrit" and
  // the name "app".
  const Case cases[] = {
      {"/opt/zembrit/app", "/opt/zembrit/app_backup_T"},
      {"/opt/zembrit/app/", "/opt/zembrit/app_backup_T"},  // trailing separators do not count
      {"/opt//zembrit/./app/.", "/opt/zembrit/app_backup_T"},
      {"app", "app_backup_T"},                          // a bare name: the working folder
      {"./app", "./app_backup_T"},
      {"../Zembrit.app", "../Zembrit.app_backup_T"},
      {"/opt/zembrit/..", "/opt/zembrit/app_backup_T"},  // no plain last name: "app"
      {"/opt/zembrit/\xff", "/opt/zembrit/app_backup_T"},  // a name that is not text: "app"
      {"/", "/tmp/app_backup_T"},                        // no parent: "/tmp"
      {"", "/tmp/app_backup_T"},
  };
  for (const Case& c : cases) EXPECT_EQ(backup_folder_for(c.target, "T"), c.folder) << c.target;

  // These path_components results line up with the cases above. A bare name has the parent "", so
  // "app" gets "app_backup_T" with no folder in front. "/" has no parent at all, and that case
  // lands in "/tmp".
  EXPECT_EQ(last_component("/a/b/"), "b");
  EXPECT_EQ(parent_of("/a"), "/");
  EXPECT_EQ(parent_of("a"), "");
  EXPECT_EQ(parent_of("/"), std::nullopt);
}

TEST(BackupInfo, IsPrettyJsonInFixedOrderWithoutFinalNewline) {
  // The raw path holds backslashes and quotes, so the expected JSON doubles each backslash and
  // escapes each quote. The version is not given, so it keeps its default "unknown".
  const BackupInfo info{R"(C:\Apps\Zem "brit")", "/tmp/app_backup_20240309_070503", "20240309_070503"};
  EXPECT_EQ(backup_info_json(info),
            "{\n"
            "  \"original_path\": \"C:\\\\Apps\\\\Zem \\\"brit\\\"\",\n"
            "  \"backup_path\": \"/tmp/app_backup_20240309_070503\",\n"
            "  \"timestamp\": \"20240309_070503\",\n"
            "  \"version\": \"unknown\"\n"
            "}");
  // A path that is not valid UTF-8 is still written.
  EXPECT_NE(backup_info_json({"/opt/\xff", "b", "t"}).find("\"/opt/\xEF\xBF\xBD\""), std::string::npos);
}

TEST(BackupTimestamp, IsUtcWithSecondsAndZeroPadding) {
  // The 999 ms must be dropped, not rounded, for the seconds to read 03.
  const auto when = std::chrono::sys_days{std::chrono::year{2024} / 3 / 9} + 7h + 5min + 3s + 999ms;
  EXPECT_EQ(backup_timestamp(when), "20240309_070503");
  EXPECT_EQ(backup_timestamp(std::chrono::sys_days{std::chrono::year{2025} / 12 / 31} + 23h + 59min + 59s),
            "20251231_235959");
}

}  // namespace
}  // namespace zembrit::relauncher
