// Memory of the whole program over two print jobs: the real `zembrit` process, started in a
// fresh home with a private cupsd, prints a 10-page A4 text and vector PDF at 300 dpi twice
// (submitted through POST /api/print as a local path). Its resident memory is read from /proc
// every few milliseconds: idle before the first job, the peak during each job, and a second
// after each.
//
//   program_memory ZEMBRIT PDFIUM [EXAMPLE]
//     PDFIUM   the PDF library to use (ZEMBRIT_PDFIUM_PATH), or "embedded": the program's own,
//              which the first job of a fresh home writes out to its library folder
//     EXAMPLE  the example hook script, installed as the user's index.ts, so that every hook
//              runs (and receives the job's document)
// The job is in colour (one 300 dpi page in colour is 25 MiB, a grey one 8 MiB).
// Uses the program's fixed ports: run it in a network namespace of its own (run.sh does).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/job_memory.h"
#include "tests/support/cupsd.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/temp_dir.h"

using namespace zembrit;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

long status_kib(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

// The HTTP status of a curl call, or 0.
int curl(const std::string& args) {
  const std::string command = "curl -s -o /dev/null -w '%{http_code}' --max-time 5 " + args;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  char out[16] = {};
  const size_t n = std::fread(out, 1, sizeof out - 1, pipe);
  ::pclose(pipe);
  return n ? std::atoi(out) : 0;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s ZEMBRIT PDFIUM [EXAMPLE]\n", argv[0]);
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();
  const bool embedded = std::string_view(argv[2]) == "embedded";
  const std::string pdfium = embedded ? std::string() : fs::absolute(argv[2]).string();
  testing::PrivateCupsd cups;
  if (!cups.ok() || !cups.add_ppd_queue("Office")) {
    std::fprintf(stderr, "cupsd: %s\n", cups.error().c_str());
    return 1;
  }
  testing::TempDir home;
  const fs::path config = testing::make_silent_home(home.path());
  if (argc == 4) {
    const fs::path scripts = config / "zembrit" / "Desktop" / "data" / "scripts";
    fs::create_directories(scripts);
    fs::copy_file(argv[3], scripts / "index.ts");
  }
  std::vector<testing::PdfPageSpec> pages;
  for (int i = 0; i < 10; ++i) pages.push_back({595, 842, testing::text_and_vector_content(595, 842, i)});
  const fs::path pdf = home.path() / "ten-pages.pdf";
  std::ofstream(pdf, std::ios::binary) << testing::make_pdf(pages);
  std::ofstream(home.path() / "job.json")
      << "{\"printer_name\":\"Office\",\"name\":\"memory\",\"document\":{\"url\":\"" << pdf.string() << "\"},"
      << "\"options\":{\"color\":true}}";

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::chdir(home.path().c_str());
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / ".local/share").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
    ::setenv("CUPS_SERVER", cups.server().c_str(), 1);
    if (embedded) {
      ::unsetenv("ZEMBRIT_PDFIUM_PATH");
    } else {
      ::setenv("ZEMBRIT_PDFIUM_PATH", pdfium.c_str(), 1);
    }
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // no display: the window draws off screen
    std::freopen("/dev/null", "w", stdout);
    std::freopen((home.path() / "program.err").c_str(), "w", stderr);
    ::execl(program.c_str(), program.c_str(), nullptr);
    std::_Exit(127);
  }
  auto stop = [&](int code) {
    if (code != 0) std::system(("cat " + (home.path() / "program.err").string() + " >&2").c_str());
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return code;
  };
  // Ready once the service answers and the queue is in the catalogue (a print to it is taken).
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (curl("http://127.0.0.1:8631/api") != 200) {
    if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid, nullptr, WNOHANG) == pid) {
      std::fprintf(stderr, "the program did not answer\n");
      return stop(1);
    }
    std::this_thread::sleep_for(20ms);
  }
  while (std::system("curl -s --max-time 5 http://127.0.0.1:8631/api/printers | grep -q '\"Office\"'") != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the queue did not show up\n");
      return stop(1);
    }
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(2s);  // start-up work settles
  const long idle = status_kib(pid, "VmRSS");

  std::printf("program memory, 10 A4 pages at 300 dpi in colour to a CUPS queue, %s, %s library\n",
              argc == 4 ? "example hooks" : "no hook script", embedded ? "embedded" : "given");
  std::printf("  idle %.0f MiB\n", mib(idle));
  for (int job = 1; job <= 2; ++job) {
    const long hwm_before = status_kib(pid, "VmHWM");
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{status_kib(pid, "VmRSS")};
    std::thread sampler([&] {
      while (sampling) {
        const long now = status_kib(pid, "VmRSS");
        if (now > peak) peak = now;
        std::this_thread::sleep_for(2ms);
      }
    });
    const auto start = std::chrono::steady_clock::now();
    const int posted = curl("-H 'Content-Type: application/json' --data-binary @" +
                            (home.path() / "job.json").string() + " http://127.0.0.1:8631/api/print");
    auto captured = posted == 200 ? cups.wait_for_jobs(static_cast<size_t>(job), 120s)
                                  : Result<std::vector<testing::CapturedJob>>(fail("not posted"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(1s);
    sampling = false;
    sampler.join();
    const long after = status_kib(pid, "VmRSS");
    const long hwm_after = status_kib(pid, "VmHWM");
    if (!captured) {
      std::fprintf(stderr, "no job %d (POST gave %d): %s\n", job, posted, captured.error().message.c_str());
      return stop(1);
    }
    // A peak above the high-water mark before the job shows in VmHWM even between two samples.
    const long job_peak = std::max(peak.load(), hwm_after > hwm_before ? hwm_after : 0);
    std::printf("  %s job: peak %.0f MiB (+%.0f MiB over idle, goal <= +50), a second after it %.0f MiB (%.1f s to the "
                "captured job)\n",
                job == 1 ? "first" : "second", mib(job_peak), mib(job_peak - idle), mib(after), seconds);
  }
  // What the jobs left for a next job goes back once none has run for a while.
  std::this_thread::sleep_for(job_memory::kGrace + 2s);
  std::printf("  %.0f s after the last job: %.0f MiB\n",
              std::chrono::duration<double>(job_memory::kGrace + 3s).count(), mib(status_kib(pid, "VmRSS")));
  return stop(0);
}
