#include "startup/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace zembrit::startup {
namespace {

int g_pipe[2] = {-1, -1};
volatile std::sig_atomic_t g_first = 0;

void on_signal(int signal) {
  if (g_first == 0) g_first = signal;
  const int saved = errno;
  const char byte = static_cast<char>(signal);
  [[maybe_unused]] auto n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void keep_termination_signals() {
  static const bool installed = [] {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    // The read side blocks: only wait_for_termination_signal reads it.
    ::fcntl(g_pipe[0], F_SETFL, 0);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return true;
  }();
  (void)installed;
}

int kept_termination_signal() { return g_first; }

int wait_for_termination_signal() {
  keep_termination_signals();
  char byte = 0;
  for (;;) {
    const auto n = ::read(g_pipe[0], &byte, 1);
    if (n == 1) return static_cast<unsigned char>(byte);
    if (n < 0 && errno == EINTR) continue;
    // No pipe: nothing can be waited for; the process ends as if asked to.
    return SIGTERM;
  }
}

}  // namespace zembrit::startup
