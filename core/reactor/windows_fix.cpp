/*
 * Logs the handle values of stdin, stdout and stderr, has the platform replace any that are
 * invalid, logs each replacement (and an error when the new stream is still invalid), then logs
 * the values again so both states show side by side.
 */
#include "reactor/windows_fix.h"

#include <array>
#include <cstdint>
#include <string>

#include "log/log.h"
#include "platform/null_device.h"
#include "reactor/log_target.h"

namespace zembrit::windows_fix {
namespace {

using platform::StdStream;
constexpr std::array kStreams = {StdStream::Input, StdStream::Output, StdStream::Error};

// A descriptor in the pointer form of a handle: the descriptor number when open, else the
// invalid handle value (-1 as a pointer).
std::string handle_text(StdStream stream) {
  const int fd = platform::std_stream_fd(stream);
  // A closed stream prints as -1 cast to an unsigned pointer width, e.g. 0xffffffffffffffff on
  // 64-bit; open stdout prints 0x1.
  const auto value = platform::fd_valid(fd) ? static_cast<std::uintptr_t>(fd)
                                            : static_cast<std::uintptr_t>(-1);
  return fmt::format("{:#x}", value);
}

}  // namespace

void fix_stdio_handles() {
  log::debug(kTarget, "Windows: Initializing stdio handles");
  log::debug(kTarget, "Windows: Initial handles: stdin={}, stdout={}, stderr={}",
             handle_text(StdStream::Input), handle_text(StdStream::Output),
             handle_text(StdStream::Error));
  // Runs after the first log line so that line shows the streams as the process received them.
  const platform::StdStreamRepair repair = platform::replace_invalid_std_streams();
  for (StdStream stream : kStreams) {
    // The stream's enum value indexes the repair's replaced and valid arrays.
    const auto i = static_cast<std::size_t>(stream);
    if (!repair.replaced[i]) continue;
    const std::string_view name = platform::std_stream_name(stream);
    log::debug(kTarget, "Windows: Replacing invalid {} handle", name);
    if (!repair.valid[i]) log::error(kTarget, "Windows: Failed to create valid {} handle", name);
  }
  log::debug(kTarget, "Windows: Final handles: stdin={}, stdout={}, stderr={}",
             handle_text(StdStream::Input), handle_text(StdStream::Output),
             handle_text(StdStream::Error));
}

}  // namespace zembrit::windows_fix
