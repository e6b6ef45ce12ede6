// The real program serving 20 printers, for load generators: a private cupsd with 20 queues, and
// `zembrit` started in a fresh home beside it (no display, the log at its default level). Uses the
// program's fixed ports: run it in a network namespace of its own (run.sh does).
//
//   program_server ZEMBRIT DIR
//     DIR  gets "printers.json" (the reply to GET /api/printers once all 20 queues are in it,
//          for the static server to serve), "pid" (the program's process) and "port" (8631),
//          written last, when the program is ready. The program's home is DIR/home.
// Runs until SIGTERM or SIGINT, then stops the program and cupsd.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/cupsd.h"
#include "tests/support/temp_dir.h"

using namespace zembrit;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kPrinters = 20;
constexpr int kPort = 8631;

// The body of a GET, or "" when it did not answer 200.
std::string get(const std::string& path) {
  const std::string command =
      "curl -sf --max-time 5 http://127.0.0.1:" + std::to_string(kPort) + path + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string body;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) body.append(chunk, n);
  return ::pclose(pipe) == 0 ? body : std::string();
}

int listed_printers(const std::string& body) {
  int count = 0;
  for (std::size_t at = body.find("\"name\":"); at != std::string::npos; at = body.find("\"name\":", at + 1))
    ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ZEMBRIT DIR\n", argv[0]);
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();
  const fs::path dir = fs::absolute(argv[2]);
  // Taken by sigwait below (and while starting up, checked between the polls).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  auto stop_pending = [&] {
    sigset_t pending;
    ::sigpending(&pending);
    return sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT);
  };

  testing::PrivateCupsd cups;
  if (!cups.ok()) {
    std::fprintf(stderr, "cupsd: %s\n", cups.error().c_str());
    return 1;
  }
  for (int i = 0; i < kPrinters; ++i) {
    testing::PpdQueueOptions queue;
    queue.media = {"A4", "Letter", "A5"};
    auto added = cups.add_ppd_queue("Printer_" + std::to_string(100 + i), queue);
    if (!added) {
      std::fprintf(stderr, "queue: %s\n", added.error().message.c_str());
      return 1;
    }
    if (i % 4 == 0) (void)cups.stop_queue("Printer_" + std::to_string(100 + i));
  }

  const fs::path home = dir / "home";
  const fs::path config = testing::make_silent_home(home);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
    ::chdir(home.c_str());
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    ::setenv("CUPS_SERVER", cups.server().c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("ZEMBRIT_LOG");
    std::freopen("/dev/null", "w", stdout);
    std::freopen((dir / "program.err").c_str(), "w", stderr);
    ::execl(program.c_str(), program.c_str(), nullptr);
    std::_Exit(127);
  }
  auto stop = [&](int code) {
    if (code != 0) std::system(("cat " + (dir / "program.err").string() + " >&2").c_str());
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return code;
  };

  // Ready once every queue is in the list, and the list has stayed the same for a while (the
  // program's first polls of the queues have settled).
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string body, last;
  int same = 0;
  while (same < 10) {
    if (stop_pending() || std::chrono::steady_clock::now() > deadline || ::waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "the program did not list the %d queues\n", kPrinters);
      return stop(1);
    }
    body = get("/api/printers");
    same = listed_printers(body) == kPrinters && body == last ? same + 1 : 0;
    last = body;
    std::this_thread::sleep_for(100ms);
  }
  std::ofstream(dir / "printers.json", std::ios::binary) << body;
  std::ofstream(dir / "pid") << pid << "\n";
  std::ofstream(dir / "port.tmp") << kPort << "\n";
  fs::rename(dir / "port.tmp", dir / "port");

  int signal = 0;
  ::sigwait(&stop_signals, &signal);
  return stop(0);
}
