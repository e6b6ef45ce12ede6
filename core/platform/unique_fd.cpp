/*
 * Owns a POSIX descriptor, closing it on reset and destruction; duplicate makes an independent
 * owned copy.
 */
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zembrit::platform {

void UniqueFd::reset(int fd) {
  // Resetting to the descriptor already held must not close it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> UniqueFd::duplicate() const {
  int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return failf("Failed to duplicate file descriptor {}: {}", fd_, std::strerror(errno));
  return UniqueFd(copy);
}

}  // namespace zembrit::platform
