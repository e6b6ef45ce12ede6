#pragma once
// A figure of this process's /proc/self/status in KiB ("VmRSS", "VmHWM", ...), 0 when absent.

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace zembrit::testing {

inline long process_status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

}  // namespace zembrit::testing
