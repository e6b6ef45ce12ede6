// The command line as the built program handles it: streams and exit codes.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

// exit_code stays -1 when the pipes cannot be made or when the child ended without a normal exit,
// for example by a signal.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the built program with `args` after its own path. It collects stdout and stderr through two
// pipes until both reach end of file, then waits for the child and reads its exit status.
Outcome run_program(const std::vector<std::string>& args) {
  const std::string program = (zembrit::testing::build_dir() / "bin" / "zembrit").string();
  int out_pipe[2];
  int err_pipe[2];
  // If either pipe fails, a default Outcome comes back: exit code -1 and empty texts, which fails
  // every exit-code expectation.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = fork();
  // In the child, dup2 puts the pipes' write ends on descriptors 1 and 2. The copies dup2 makes do
  // not carry O_CLOEXEC, so they survive execv, while the original pipe descriptors are closed by
  // it.
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only if execv fails. _exit ends the forked copy without running the test process's
    // exit handlers, and 127 is the shell's usual code for a program that could not be run.
    _exit(127);
  }
  // The parent must close its copies of the write ends, or reads would never see end of file and
  // the loop below would wait on the child's streams forever.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  // Polls both pipes together, so a child that fills one pipe is never blocked while the parent
  // reads only the other. The loop stops once both streams are closed, or when poll fails or
  // reports nothing ready for 10 seconds.
  while (open_count > 0 && poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // A closed slot has fd -1, which poll ignores. A slot with neither data nor a hangup is left
      // for the next round.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        // A read of 0 (end of file) or an error closes that stream and marks it done.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal counts as -1, which matches no expected code.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Only command lines that end the program before it starts (help, version, errors): an accepted
// one starts the whole program (its whole-program tests run it in a temporary home).
TEST(ProgramCommandLine, StreamsAndExitCodes) {
  // Each case gives the exact exit code, which of the two streams must be non-empty, and the
  // prefix the non-empty one must start with.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool output_on_stdout;  // help and version
    bool output_on_stderr;  // errors
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, true, false, "zembrit 0.2.0\n"},
      {{"--help"}, 0, true, false, "A modern printer management tool\n\nUsage: zembrit [OPTIONS] [COMMAND]\n"},
      {{"help", "print"}, 0, true, false, "Print a document\n\nUsage: zembrit print [OPTIONS] <PATH>\n"},
      {{"printers", "-h"}, 0, true, false, "List available printers\n"},
      {{"print"}, 2, false, true, "error: the following required arguments were not provided:\n  <PATH>\n"},
      {{"print", "-n", "-1", "f.pdf"}, 2, false, true, "error: unexpected argument '-1' found\n"},
      {{"print", "--copies=4294967296", "f.pdf"}, 2, false, true,
       "error: invalid value '4294967296' for '--copies <COPIES>': 4294967296 is not in 0..=4294967295\n"},
      {{"--user-script"}, 2, false, true,
       "error: a value is required for '--user-script <USER_SCRIPT>' but none was supplied\n"},
      {{"scan"}, 2, false, true, "error: unrecognized subcommand 'scan'\n"},
      {{"--nope"}, 2, false, true, "error: unexpected argument '--nope' found\n"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const Outcome o = run_program(c.args);
    EXPECT_EQ(o.exit_code, c.exit_code) << joined << "\nstdout: " << o.out << "\nstderr: " << o.err;
    EXPECT_EQ(!o.out.empty(), c.output_on_stdout) << joined;
    EXPECT_EQ(!o.err.empty(), c.output_on_stderr) << joined;
    // Error cases check the prefix of stderr, and the others check stdout.
    const std::string& text = c.output_on_stderr ? o.err : o.out;
    EXPECT_TRUE(text.starts_with(c.starts_with)) << joined << "\n" << text;
    if (c.output_on_stderr) {
      // Every refused command line must end with the hint to try '--help'.
      EXPECT_TRUE(o.err.ends_with("\n\nFor more information, try '--help'.\n")) << o.err;
    }
  }
}

}  // namespace
