#include "tests/support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/run_program.h"

namespace zembrit::testing {

namespace {

// Whether "/" is a mount point as this process sees it (the fifth field of a mountinfo line).
// Inside a chroot of a plain folder it is not: its mounts are all below it.
bool root_is_mount_point() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    if (fields >> id >> parent >> device >> root >> mount_point && mount_point == "/") return true;
  }
  return false;
}

}  // namespace

std::string private_mount_namespace_missing() {
  if (!root_is_mount_point())
    return "\"/\" is not a mount point here (a chroot?), so no mount namespace can make it private";
  // The real thing, in a child that ends at once: the test's own namespace stays as it is.
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork failed: ") + std::strerror(errno);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(errno == 0 ? 1 : errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(errno == 0 ? 1 : errno);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  return std::string("no mount namespace of our own with \"/\" private here (unshare, mount): ") +
         (code > 1 ? std::strerror(code) : "the probe did not finish");
}

bool enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return run_program({"ip", "link", "set", "lo", "up"}).exit_code == 0;
}

}  // namespace zembrit::testing
