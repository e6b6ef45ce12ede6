#pragma once
// The null device and the process's standard streams (NUL, GetStdHandle and SetStdHandle on
// Windows).
//
//   for (auto s : {StdStream::Input, StdStream::Output, StdStream::Error})
//     if (!std_stream_valid(s)) {
//       auto nul = open_null_device();
//       if (nul) (void)set_std_stream(s, *nul);
//     }
//   // or in one go: replace_invalid_std_streams()
//
// Descriptors opened here are close-on-exec. Installing one as a standard stream copies it onto
// 0, 1 or 2 as a normal (inheritable) standard stream, so that started programs get a usable one.

#include <array>
#include <fcntl.h>
#include <string_view>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace zembrit::platform {

inline constexpr const char* kNullDevice = "/dev/null";

enum class StdStream { Input = 0, Output = 1, Error = 2 };

std::string_view std_stream_name(StdStream stream);  // "stdin", "stdout", "stderr"
int std_stream_fd(StdStream stream);                 // 0, 1, 2

// Opens the null device (O_RDWR by default; O_RDONLY / O_WRONLY for one direction).
Result<UniqueFd> open_null_device(int access = O_RDWR);

// Whether `fd` is an open descriptor.
bool fd_valid(int fd);
bool std_stream_valid(StdStream stream);
// Makes `fd` the process's standard stream (the descriptor itself stays with the caller).
Result<> set_std_stream(StdStream stream, const UniqueFd& fd);

struct StdStreamRepair {
  // Per stream (stdin, stdout, stderr): was it invalid, and is it valid now.
  std::array<bool, 3> replaced{};
  std::array<bool, 3> valid{};
};
// Puts the null device in place of every standard stream that is not open: opened for reading
// as stdin, for writing as stdout and stderr.
StdStreamRepair replace_invalid_std_streams();

}  // namespace zembrit::platform
