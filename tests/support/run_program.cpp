/*
 * Runs a program through posix_spawnp with its standard input, output and error bound to temporary
 * files. The input is written and rewound first, then the child is waited for. Only after that are
 * the output files rewound and read, so nothing blocks on a full pipe.
 */
#include "tests/support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace zembrit::testing {

namespace {

// An unlinked temporary file (output goes to files so large outputs never block on a pipe).
int temp_fd() {
  char name[] = "/tmp/zembrit-run-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("cannot create a temporary file");
  ::unlink(name);
  return fd;
}

std::string read_all(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, std::string_view input) {
  int in = temp_fd(), out = temp_fd(), err = temp_fd();
  for (std::size_t done = 0; done < input.size();) {
    ssize_t n = ::write(in, input.data() + done, input.size() - done);
    if (n < 0) throw std::runtime_error("cannot write a temporary file");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(in, 0, SEEK_SET);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  // posix_spawnp takes non-const char* arguments, so the strings are copied into writable ones;
  // raw ends with the null pointer an argv needs.
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in);
  // A failed start closes the output files before throwing, so no descriptor is left open.
  if (rc != 0) {
    ::close(out);
    ::close(err);
    throw std::runtime_error("cannot start " + argv.at(0));
  }
  int status = 0;
  // Retries while a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProgramResult result;
  // A child ended by a signal gives -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = read_all(out);
  result.err = read_all(err);
  return result;
}

}  // namespace zembrit::testing
