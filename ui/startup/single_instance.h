#pragma once
// One instance per machine: the program holds a TCP listener on 127.0.0.1:12903 for the life of
// the process (nothing is ever accepted on it).

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace zembrit::startup {

inline constexpr std::uint16_t kSingleInstancePort = 12903;

struct OnlyInstance {};
struct AnotherInstance {};
struct InstanceCheckError {
  std::string text;
};
using InstanceCheck = std::variant<OnlyInstance, AnotherInstance, InstanceCheckError>;

struct InstanceCheckOptions {
  std::uint16_t port = kSingleInstancePort;
  int attempts = 5;
  std::chrono::milliseconds retry_pause{100};
};

// Binds the port (up to `attempts` tries while the address is not available) and keeps the
// listener in a process-wide slot; prints the outcome line to standard output.
InstanceCheck check_single_instance(const InstanceCheckOptions& options = {});

}  // namespace zembrit::startup
