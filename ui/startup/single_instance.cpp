/*
 * Decides whether this process is the only running instance by binding a loopback TCP listener on
 * the port. check_single_instance calls try_listen up to `attempts` times: success keeps the
 * descriptor in a file-wide slot so the port stays held, EADDRINUSE means another instance,
 * EADDRNOTAVAIL is retried after a pause, and any other error is returned as text.
 */
#include "startup/single_instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace zembrit::startup {
namespace {

// The listener that marks this process as the running instance; never closed.
int g_instance_listener = -1;

// 0 on success, else the errno of the failed step.
int try_listen(std::uint16_t port, int& fd_out) {
  // SOCK_CLOEXEC keeps programs this process execs from inheriting the listener and holding the
  // port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    // errno is saved before close, which could overwrite it.
    const int err = errno;
    ::close(fd);
    return err;
  }
  fd_out = fd;
  return 0;
}

}  // namespace

InstanceCheck check_single_instance(const InstanceCheckOptions& options) {
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    int fd = -1;
    const int err = try_listen(options.port, fd);
    if (err == 0) {
      std::fputs(fmt::format("Successfully bound to port {}. This is the only instance.\n",
                             options.port).c_str(), stdout);
      std::fflush(stdout);
      // Kept open so the port stays taken while this process lives.
      g_instance_listener = fd;
      return OnlyInstance{};
    }
    if (err == EADDRINUSE) {
      std::fputs(fmt::format("Port {} is already in use. Another instance is running.\n",
                             options.port).c_str(), stdout);
      std::fflush(stdout);
      return AnotherInstance{};
    }
    // With the defaults, 5 tries and 100 ms pauses, about 500 ms pass before giving up.
    if (err != EADDRNOTAVAIL)
      return InstanceCheckError{
          fmt::format("Failed to bind to port {}: {}", options.port, std::strerror(err))};
    std::this_thread::sleep_for(options.retry_pause);
  }
  return InstanceCheckError{
      fmt::format("Failed to bind to port {} after multiple attempts", options.port)};
}

}  // namespace zembrit::startup
