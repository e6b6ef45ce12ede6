#include "reactor/windows_fix.h"

#include <fcntl.h>

#include <array>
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
  for (StdStream stream : kStreams) {
    if (platform::std_stream_valid(stream)) continue;
    const std::string_view name = platform::std_stream_name(stream);
    log::debug(kTarget, "Windows: Replacing invalid {} handle", name);
    if (!platform::std_stream_valid(stream)) {
      const int access = stream == StdStream::Input ? O_RDONLY : O_WRONLY;
      if (auto nul = platform::open_null_device(access)) {
        // The lowest free descriptor may be the stream's own: then it stays open there.
        if (platform::set_std_stream(stream, *nul) && nul->get() == platform::std_stream_fd(stream))
          (void)nul->release();
      }
    }
    if (!platform::std_stream_valid(stream))
      log::error(kTarget, "Windows: Failed to create valid {} handle", name);
  }
  log::debug(kTarget, "Windows: Final handles: stdin={}, stdout={}, stderr={}",
             handle_text(StdStream::Input), handle_text(StdStream::Output),
             handle_text(StdStream::Error));
}

}  // namespace zembrit::windows_fix
