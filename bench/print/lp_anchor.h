#pragma once
// The print benchmarks' anchor: `lp` of a file to the private cupsd's capture queue "Office",
// and the count of jobs its capture backend has finished.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/cupsd.h"
#include "tests/support/process_status.h"

namespace zembrit::bench {

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The scheduler's processor time with its reaped children's (filters, backends), in ms: its own
// from its processor clock, its children's in clock ticks.
inline double cupsd_cpu_ms(const testing::PrivateCupsd& cups) {
  const pid_t pid = cups.pid();
  const long reaped = testing::process_stat(16, pid) + testing::process_stat(17, pid);
  return testing::process_cpu_ms(pid) + static_cast<double>(reaped) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Waits until the scheduler spends less than 1% of a processor over 100 ms (a job's filters and
// backend reaped).
inline void wait_cupsd_idle(const testing::PrivateCupsd& cups) {
  double last = cupsd_cpu_ms(cups);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double now = cupsd_cpu_ms(cups);
    if (now - last < 1.0) return;
    last = now;
  }
}

// Jobs the capture backend has finished, counted without reading their data (a 20 MB file read
// would be timed with the job).
inline size_t finished_jobs(const testing::PrivateCupsd& cups) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(cups.root() / "capture", ec)) {
    if (e.path().extension() == ".prn") ++n;
  }
  return n;
}

inline bool wait_finished(const testing::PrivateCupsd& cups, size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (finished_jobs(cups) < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// `lp` of the file to the queue, waiting for the captured job; milliseconds, or a negative number.
// `lp_cpu_ms`, when given, gets lp's own processor time. Spawned without fork(): a fork marks
// every page of this process copy-on-write, and the next job of ours would pay a page fault for
// each page it writes again.
inline double run_lp(const testing::PrivateCupsd& cups, const std::filesystem::path& file, const char* media,
                     int copies, double* lp_cpu_ms = nullptr) {
  const size_t before = finished_jobs(cups);
  const std::string count = std::to_string(copies), option = std::string("media=") + media;
  const char* argv[] = {"lp", "-d", "Office", "-n", count.c_str(), "-o", option.c_str(), "-t", "bench", file.c_str(),
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "lp", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (lp_cpu_ms) {
    *lp_cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !wait_finished(cups, before + 1)) return -1;
  return ms_since(start);
}

}  // namespace zembrit::bench
