/*
 * Drives the sqlite3 tool in two ways. sqlite3_cli runs one batch through run_program.
 * SqliteSession forks a long-lived sqlite3 on two pipes, and run sends it statements followed by a
 * marker SELECT, then waits until the marker is echoed, which shows the tool got through them. If
 * a pipe cannot be made, the session's descriptors stay -1 and run returns false.
 */
#include "tests/support/sqlite_cli.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/run_program.h"

namespace zembrit::testing {

CliResult sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  auto r = run_program({"sqlite3", "-batch", db.string(), sql});
  return CliResult{r.exit_code, std::move(r.out), std::move(r.err)};
}

}  // namespace zembrit::testing

namespace zembrit::testing {

SqliteSession::SqliteSession(const std::filesystem::path& db) {
  int in[2];
  int out[2];
  // O_CLOEXEC keeps the pipe ends out of the tool after exec; the copies that dup2 makes on 0, 1
  // and 2 do not carry that flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execlp("sqlite3", "sqlite3", "-batch", "-bail", db.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

SqliteSession::~SqliteSession() {
  // Closing the input ends the tool's input, so it exits and the waitpid below returns.
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool SqliteSession::run(const std::string& sql) {
  if (input_ < 0) return false;
  // A fresh number on each call, so a marker left over from an earlier batch cannot end this wait.
  const std::string marker = "session-marker-" + std::to_string(++marker_);
  const std::string text = sql + "\nSELECT '" + marker + "';\n";
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::write(input_, text.data() + sent, text.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  // Standard error goes to the same pipe: everything before the marker is the tool's answer.
  std::string seen;
  // One deadline covers all the polls: each poll waits only for what is left of the 30 seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen.find(marker + "\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{output_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    // The pipe has ended, as when -bail makes the tool quit after an error; what arrived so far is
    // kept as errors.
    if (n <= 0) {
      errors_ += seen;
      return false;
    }
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  seen.erase(seen.find(marker + "\n"));
  // An error is recognised only by these words appearing in the text before the marker.
  const bool failed = seen.find("Error") != std::string::npos || seen.find("Parse error") != std::string::npos;
  if (failed) errors_ += seen;
  return !failed;
}

}  // namespace zembrit::testing
