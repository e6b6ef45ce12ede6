/*
 * Opens the null device and installs it in place of closed standard streams. open_null_device
 * gives a close-on-exec descriptor, and set_std_stream turns it into an inheritable standard
 * descriptor. replace_invalid_std_streams runs both for each stream that fcntl reports closed.
 */
#include "platform/null_device.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zembrit::platform {

std::string_view std_stream_name(StdStream stream) {
  switch (stream) {
    case StdStream::Input: return "stdin";
    case StdStream::Output: return "stdout";
    case StdStream::Error: return "stderr";
  }
  return "";
}

int std_stream_fd(StdStream stream) { return static_cast<int>(stream); }

Result<UniqueFd> open_null_device(int access) {
  int fd;
  do {
    // Only the access-mode bits of `access` are kept, O_CLOEXEC is always added, and an open
    // interrupted by a signal is tried again.
    fd = ::open(kNullDevice, (access & O_ACCMODE) | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failf("Failed to open {}: {}", kNullDevice, std::strerror(errno));
  return UniqueFd(fd);
}

bool fd_valid(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

bool std_stream_valid(StdStream stream) { return fd_valid(std_stream_fd(stream)); }

Result<> set_std_stream(StdStream stream, const UniqueFd& fd) {
  const int target = std_stream_fd(stream);
  if (fd.get() == target) {
    // Already in place (open() picked the free slot): only make it inheritable.
    int flags = ::fcntl(target, F_GETFD);
    if (flags < 0 || ::fcntl(target, F_SETFD, flags & ~FD_CLOEXEC) < 0)
      return failf("Failed to set {}: {}", std_stream_name(stream), std::strerror(errno));
    return {};
  }
  // dup2 gives the copy on `target` no FD_CLOEXEC, so it is inheritable; onto itself it would
  // change nothing, hence the branch above.
  int r;
  do {
    r = ::dup2(fd.get(), target);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return failf("Failed to set {}: {}", std_stream_name(stream), std::strerror(errno));
  return {};
}

StdStreamRepair replace_invalid_std_streams() {
  StdStreamRepair repair;
  // Stdin comes first: with 0 and 1 closed, its open lands on 0, and stdout's open then lands on
  // 1.
  for (auto stream : {StdStream::Input, StdStream::Output, StdStream::Error}) {
    auto i = static_cast<std::size_t>(stream);
    if (!std_stream_valid(stream)) {
      repair.replaced[i] = true;
      if (auto nul = open_null_device(stream == StdStream::Input ? O_RDONLY : O_WRONLY)) {
        if (nul->get() == std_stream_fd(stream)) {
          // The lowest free descriptor is the stream itself: keep it open there.
          if (set_std_stream(stream, *nul)) (void)nul->release();
        } else {
          (void)set_std_stream(stream, *nul);
        }
      }
    }
    // Read again after the attempt, so a stream whose null device failed to open reports replaced
    // true and valid false.
    repair.valid[i] = std_stream_valid(stream);
  }
  return repair;
}

}  // namespace zembrit::platform
