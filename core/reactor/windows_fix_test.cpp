#include "reactor/windows_fix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/null_device.h"
#include "tests/support/log_capture.h"

namespace zembrit::windows_fix {
namespace {

// In a child process: with standard input and error closed, the repair puts the null device in
// their place and logs each replacement; the open standard output is left as it was.
TEST(FixStdioHandles, ClosedStreamsGetTheNullDevice) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    testing::LogCapture logs;
    ::close(0);
    ::close(2);
    struct stat out_before{};
    ::fstat(1, &out_before);
    fix_stdio_handles();
    struct stat in{}, err{}, out{}, null{};
    ::stat("/dev/null", &null);
    int failures = 0;
    failures |= (1 << 0) * (::fstat(0, &in) != 0 || in.st_rdev != null.st_rdev);
    failures |= (1 << 1) * (::fstat(2, &err) != 0 || err.st_rdev != null.st_rdev);
    failures |= (1 << 2) * (::fstat(1, &out) != 0 || out.st_ino != out_before.st_ino);
    failures |= (1 << 3) * (!logs.contains("Windows: Replacing invalid stdin handle"));
    failures |= (1 << 4) * (!logs.contains("Windows: Replacing invalid stderr handle"));
    failures |= (1 << 5) * (logs.contains("Windows: Replacing invalid stdout handle"));
    failures |= (1 << 6) * (!logs.contains("Windows: Initial handles: stdin=0xffffffffffffffff, stdout=0x1, stderr=0xffffffffffffffff"));
    failures |= (1 << 7) * (!logs.contains("Windows: Final handles: stdin=0x0, stdout=0x1, stderr=0x2"));
    failures |= (1 << 8) * (logs.contains(log::Level::Error, ""));
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zembrit::windows_fix
