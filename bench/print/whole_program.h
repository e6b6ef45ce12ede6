#pragma once
// The real `zembrit` process for the whole-program benchmarks: started in a fresh home beside a
// private cupsd (CUPS_SERVER), answering on the program's fixed port (run it in a network
// namespace of its own), with jobs posted to POST /api/print by curl.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tests/support/cupsd.h"
#include "tests/support/temp_dir.h"

namespace zembrit::bench {

// The HTTP status of curl with ARGS, or 0. Spawned straight (no shell, no fork of this process),
// as the benchmarks spawn lp.
inline int curl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[16];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  if (spawned != 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::atoi(text.c_str()) : 0;
}

class WholeProgram {
 public:
  // PDFIUM: the PDF library to use (ZEMBRIT_PDFIUM_PATH), empty for the program's own, which its
  // first job writes out to its library folder. SCRIPT: a hook script installed as the user's
  // index.ts, or empty.
  WholeProgram(const testing::PrivateCupsd& cups, const std::filesystem::path& program, const std::string& pdfium,
               const std::filesystem::path& script = {})
      : config_(testing::make_silent_home(home_.path())) {
    if (!script.empty()) {
      const std::filesystem::path scripts = config_ / "zembrit" / "Desktop" / "data" / "scripts";
      std::filesystem::create_directories(scripts);
      std::filesystem::copy_file(script, scripts / "index.ts");
    }
    const std::string path = std::filesystem::absolute(program).string();
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::chdir(home_.path().c_str());
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / ".local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_.path() / "run").c_str(), 1);
    ::setenv("CUPS_SERVER", cups.server().c_str(), 1);
    if (pdfium.empty()) {
      ::unsetenv("ZEMBRIT_PDFIUM_PATH");
    } else {
      ::setenv("ZEMBRIT_PDFIUM_PATH", std::filesystem::absolute(pdfium).c_str(), 1);
    }
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // no display: the window draws off screen
    std::freopen("/dev/null", "w", stdout);
    std::freopen((home_.path() / "program.err").c_str(), "w", stderr);
    ::execl(path.c_str(), path.c_str(), nullptr);
    std::_Exit(127);
  }
  ~WholeProgram() { stop(); }
  WholeProgram(const WholeProgram&) = delete;
  WholeProgram& operator=(const WholeProgram&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_.path(); }

  // Once the service answers and QUEUE is in the catalogue (a print to it is taken).
  Result<void> wait_ready(const std::string& queue, std::chrono::seconds patience = std::chrono::seconds(60)) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (curl({"http://127.0.0.1:8631/api"}) != 200) {
      if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        return fail("the program did not answer:\n" + testing::read_file(home_.path() / "program.err"));
      }
      std::this_thread::sleep_for(20ms);
    }
    const std::string listed =
        "curl -s --max-time 5 http://127.0.0.1:8631/api/printers | grep -q '\"" + queue + "\"'";
    while (std::system(listed.c_str()) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return fail("the queue did not show up");
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  // POST /api/print of the JSON body in FILE; the HTTP status.
  int post(const std::filesystem::path& body) const {
    return curl({"-H", "Content-Type: application/json", "--data-binary", "@" + body.string(),
                 "http://127.0.0.1:8631/api/print"});
  }

  std::string errors() const { return testing::read_file(home_.path() / "program.err"); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  testing::TempDir home_;
  std::filesystem::path config_;
  pid_t pid_ = -1;
};

}  // namespace zembrit::bench
