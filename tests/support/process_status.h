#pragma once
// Figures of a process (this one by default): a line of /proc/PID/status in KiB ("VmRSS",
// "VmHWM", ...), 0 when absent; fields of /proc/PID/stat, its processor time (all its threads).

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace zembrit::testing {

inline std::string proc_path(pid_t pid, std::string_view file) {
  return (pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) + "/" + std::string(file);
}

inline long process_status_kib(std::string_view field, pid_t pid = 0) {
  std::ifstream status(proc_path(pid, "status"));
  const std::string prefix = std::string(field) + ":";
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

// Field N (from 1) of /proc/PID/stat as a number: 10 minor page faults, 14 and 15 user and
// system time in clock ticks; -1 when unreadable.
inline long process_stat(int n, pid_t pid = 0) {
  std::ifstream stat(proc_path(pid, "stat"));
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');  // the command name (field 2) may hold spaces
  if (end == std::string::npos || n < 3) return -1;
  std::istringstream fields(text.substr(end + 1));
  std::string field;
  for (int i = 3; fields >> field; ++i) {
    if (i == n) return std::atol(field.c_str());
  }
  return -1;
}

// Processor time so far in milliseconds, of every thread the process has had: to the nanosecond
// from its processor clock, or else in the kernel's clock ticks (10 ms at 100 Hz).
inline double process_cpu_ms(pid_t pid = 0) {
  clockid_t clock;
  timespec spent{};
  if (::clock_getcpuclockid(pid ? pid : ::getpid(), &clock) == 0 && ::clock_gettime(clock, &spent) == 0)
    return static_cast<double>(spent.tv_sec) * 1000.0 + static_cast<double>(spent.tv_nsec) / 1e6;
  return static_cast<double>(process_stat(14, pid) + process_stat(15, pid)) * 1000.0 /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace zembrit::testing
