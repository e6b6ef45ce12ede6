/*
 * Checks the null device as opened (close-on-exec, empty to read, taking writes) and the repair of
 * standard streams, the latter in a forked child whose exit status reports which checks failed.
 */
#include "platform/null_device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace zembrit::platform {
namespace {

// A character device with the same device number as /dev/null counts as the null device, whatever
// path it was opened through.
bool is_null_device(int fd) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(kNullDevice, &b) == 0 && S_ISCHR(a.st_mode) &&
         a.st_rdev == b.st_rdev;
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(NullDevice, OpensCloseOnExecAndReadsNothing) {
  auto nul = open_null_device();
  ASSERT_TRUE(nul) << nul.error().message;
  EXPECT_TRUE(is_null_device(nul->get()));
  EXPECT_TRUE(close_on_exec(nul->get()));
  char c;
  // A read returns 0 at once: end of file, not an error.
  EXPECT_EQ(::read(nul->get(), &c, 1), 0);
  EXPECT_EQ(::write(nul->get(), "x", 1), 1);
  auto copy = nul->duplicate();
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->get(), nul->get());
  EXPECT_TRUE(close_on_exec(copy->get()));
  auto read_only = open_null_device(O_RDONLY);
  ASSERT_TRUE(read_only);
  EXPECT_EQ(::write(read_only->get(), "x", 1), -1);
}

// In a child process (its standard streams are its own to break): closed stdin and stdout are
// replaced by the null device as normal standard streams; a valid stderr is left alone.
TEST(NullDevice, ReplacesOnlyInvalidStandardStreams) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(1);
    // Descriptors 3 to 255 open before the repair, so that afterwards any descriptor the repair
    // left open shows up.
    std::vector<int> open_before;
    for (int fd = 3; fd < 256; ++fd)
      if (fd_valid(fd)) open_before.push_back(fd);
    struct stat before {};
    ::fstat(2, &before);
    auto repair = replace_invalid_std_streams();
    struct stat after {};
    ::fstat(2, &after);
    // Each failed check sets its own bit of the exit status: a status of 9, say, is 1 | 8, wrong
    // replaced flags and a stream left close-on-exec.
    int bad = 0;
    if (!repair.replaced[0] || !repair.replaced[1] || repair.replaced[2]) bad |= 1;
    if (!repair.valid[0] || !repair.valid[1] || !repair.valid[2]) bad |= 2;
    if (!is_null_device(0) || !is_null_device(1)) bad |= 4;
    if (close_on_exec(0) || close_on_exec(1)) bad |= 8;
    // The same inode and device before and after show that stderr was left as it was.
    if (before.st_ino != after.st_ino || before.st_dev != after.st_dev) bad |= 16;
    if (::write(1, "x", 1) != 1) bad |= 32;
    // No descriptor was left behind besides 0, 1, 2.
    std::vector<int> open_after;
    for (int fd = 3; fd < 256; ++fd)
      if (fd_valid(fd)) open_after.push_back(fd);
    if (open_after != open_before) bad |= 64;
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NullDevice, StreamNames) {
  EXPECT_EQ(std_stream_name(StdStream::Input), "stdin");
  EXPECT_EQ(std_stream_name(StdStream::Output), "stdout");
  EXPECT_EQ(std_stream_name(StdStream::Error), "stderr");
  EXPECT_TRUE(std_stream_valid(StdStream::Error));
  // -1 is rejected before fcntl is called.
  EXPECT_FALSE(fd_valid(-1));
}

}  // namespace
}  // namespace zembrit::platform
