// build/bin/zembrit started from a test as its users start it: in a temporary home of its own,
// with a private CUPS scheduler as its spooler and no display (unless the launch names one).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/eventually.h"

extern char** environ;

namespace zembrit::startup {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What a started program sees besides its home: more environment, and a mount namespace of its
// own in which /etc/hosts is replaced and no system D-Bus (so no mDNS responder) is reachable.
struct Launch {
  std::vector<std::pair<std::string, std::string>> env{};
  fs::path hosts{};  // empty: the machine's
  bool no_system_bus = false;
  // The executable to start; empty: build/bin/zembrit.
  fs::path program{};
  // The words after the program's path.
  std::vector<std::string> args{};
  // The file in the home that takes its standard output and error.
  std::string output_name = "stdout.txt";
};

// One started program with its own home; killed (SIGTERM, then SIGKILL) when dropped.
class Program {
 public:
  Program(const fs::path& home, const std::string& cups_server, const Launch& launch = {}) {
    fs::create_directories(home / "run");
    out_ = home / launch.output_name;
    // Everything the child needs is made before the fork: the test's other threads may hold the
    // allocator's lock at that moment, so the child only makes system calls.
    const std::string exe = launch.program.empty()
                                ? (fs::path(std::getenv("ZEMBRIT_BUILD_DIR")) / "bin" / "zembrit").string()
                                : launch.program.string();
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    // No display of the test's own; one that `launch.env` names is kept.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.erase(name);
    for (const auto& [name, value] : launch.env) env[name] = value;
    env["HOME"] = home.string();
    env["XDG_CONFIG_HOME"] = (home / ".config").string();
    env["XDG_DATA_HOME"] = (home / ".local/share").string();
    env["XDG_RUNTIME_DIR"] = (home / "run").string();
    env["CUPS_SERVER"] = cups_server;
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = launch.args;
    words.insert(words.begin(), exe);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string home_text = home.string();
    const std::string hosts = launch.hosts.string();
    // Without a /run/dbus folder there is no system bus to hide.
    const bool hide_bus = launch.no_system_bus && fs::is_directory("/run/dbus");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // A step that fails says which, and why, in the output, and ends the child (126: the
      // program could not be set up, 127: not started).
      const auto fail = [](const char* step, int code = 126) {
        const char* why = ::strerrordesc_np(errno);
        for (const char* part : {"test launcher: ", step, " failed: ", why ? why : "?", "\n"})
          (void)!::write(2, part, std::strlen(part));
        ::_exit(code);
      };
      if (!hosts.empty() || hide_bus) {
        if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making / private");
        if (!hosts.empty() && ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
          fail("bind-mounting the hosts file on /etc/hosts");
        if (hide_bus && ::mount("tmpfs", "/run/dbus", "tmpfs", 0, nullptr) != 0) fail("mounting a tmpfs on /run/dbus");
      }
      ::chdir(home_text.c_str());
      ::execve(exe.c_str(), argv.data(), envp.data());
      fail("execve", 127);
    }
  }
  ~Program() { stop(); }

  // The exit status once it ended by itself within `limit`; -1 when it still runs.
  int wait_exit(std::chrono::milliseconds limit) {
    return zembrit::testing::eventually([&] { return ended(); }, limit, [] { std::this_thread::sleep_for(20ms); })
               ? status_
               : -1;
  }
  // The exit status of a program that has ended (128 + signal for one killed); -1 while it runs.
  int exit_status() {
    ended();
    return status_;
  }
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    // A loaded machine may take many seconds for a clean quit.
    int code = wait_exit(zembrit::testing::kPatience);
    if (code < 0) {
      ::kill(pid_, SIGKILL);
      code = wait_exit(zembrit::testing::kPatience);
    }
    return code;
  }
  std::string output() const { return read_file(out_); }
  // SIGKILL: the program ends at once, in the middle of whatever it does.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait_exit(zembrit::testing::kPatience);
  }
  // Sends `signal` and waits for the program to end by itself; its exit status, -1 after `limit`.
  int signal_and_wait(int signal, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    return wait_exit(limit);
  }
  pid_t pid() const { return pid_; }
  // Still running: not ended by itself (or by a script it ran).
  bool running() { return !ended(); }

 private:
  // Whether the child has ended; collects its status the first time.
  bool ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  fs::path out_;
};

}  // namespace zembrit::startup
