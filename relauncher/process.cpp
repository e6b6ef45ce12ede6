/*
 * Starts child programs with posix_spawn and no shell. run_program sends the child's output and
 * error into two close-on-exec pipes, reads both to end of file, then waits and records the exit
 * status or the ending signal. start_detached starts a program in a new session and returns at
 * once. Fd closes each pipe end when it leaves scope, so every early return releases them.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "os_error.h"

extern char** environ;

namespace zembrit::relauncher {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// ENOENT for a name without '/' becomes "program not found"; any other case gets the system's
// text.
std::string start_failure(const std::string& program, int code) {
  if (code == ENOENT && program.find('/') == std::string::npos) return "program not found";
  return os_error_text(code);
}

// Keeps each inherited entry whose name no change mentions, then adds only the last change of each
// variable, and only when it has a value: {("A","1"),("A",nullopt)} leaves A out, while
// {("A",nullopt),("A","2")} gives "A=2".
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool changed = false;
    for (const auto& [key, value] : changes) changed = changed || key == name;
    if (!changed) env.emplace_back(text);
  }
  // The last change of a variable wins.
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& [key, value] = changes[i];
    bool overridden = false;
    for (size_t j = i + 1; j < changes.size(); ++j) overridden = overridden || changes[j].first == key;
    if (value && !overridden) env.push_back(key + "=" + *value);
  }
  return env;
}

// The pointers point into `texts`, which must stay alive and unchanged while they are used; the
// final nullptr ends the array as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Restores default signal handling and an empty signal mask in the child.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  explicit SpawnAttributes(short extra_flags) {
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so SIGPIPE is put back to its default in the child
    // whatever this process does with it.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                                       POSIX_SPAWN_SETSIGDEF | extra_flags));
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Reads both pipes until the child has closed them.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[8192];
  // A pipe stays open until read returns 0 (every write end closed) or fails with something other
  // than EINTR; its slot is then set to -1, which poll skips.
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

Result<ProgramOutput> run_program(const std::string& program, const std::vector<std::string>& args,
                                  const EnvChanges& env, const std::string& working_dir) {
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child, except the dup2 copies on descriptors 1 and 2,
  // which do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files.actions, err_write.get(), STDERR_FILENO);
  if (!working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&files.actions, working_dir.c_str());
  }
  SpawnAttributes attributes(0);

  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<std::string> env_texts = child_environment(env);
  std::vector<char*> envp = pointers(env_texts);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &files.actions, &attributes.attr, argv.data(),
                          envp.data());
  if (rc != 0) return fail(start_failure(program, rc));
  // The parent's write ends must close before draining: while any stays open, read never returns 0
  // and drain would wait forever.
  out_write.reset();
  err_write.reset();

  ProgramOutput output;
  // Reading comes before waitpid because a child that fills a pipe's buffer blocks until that pipe
  // is read, so waiting first could hang both processes.
  drain(out_read.get(), err_read.get(), output.out, output.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
  } else {
    output.exit_code = -1;
    output.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return output;
}

Result<> start_detached(const std::string& path) {
  // POSIX_SPAWN_SETSID gives the child a session of its own, apart from this process's session and
  // controlling terminal.
  SpawnAttributes attributes(POSIX_SPAWN_SETSID);
  std::vector<std::string> argv_texts{path};
  std::vector<char*> argv = pointers(argv_texts);
  pid_t pid = 0;
  // posix_spawn (not posix_spawnp): the path names the file, PATH is never searched.
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attributes.attr, argv.data(), environ);
  if (rc != 0) return fail(start_failure(path, rc));
  return {};
}

}  // namespace zembrit::relauncher
