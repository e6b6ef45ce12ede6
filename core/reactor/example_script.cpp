/*
 * Copies the embedded example hook script into the scripts folder as index.ts.example. The file
 * work creates the folder when it is absent and gives up when the embedded bytes are empty. It
 * skips any existing entry of that name, and otherwise writes and closes the file, logging each
 * outcome. The coroutine runs that work on the blocking pool and logs any exception it throws.
 */
#include "reactor/example_script.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "async/blocking.h"
#include "log/log.h"
#include "reactor/log_target.h"
#include "reactor/quoted.h"

namespace zembrit::reactor {

void write_example_script_file(const std::filesystem::path& scripts_dir) {
  std::error_code ec;
  // symlink_status is used, so a dangling link counts as existing. An error reading the status
  // also leads to creating the folder.
  if (!std::filesystem::exists(std::filesystem::symlink_status(scripts_dir, ec)) || ec) {
    log::debug(kTarget, "Creating directory: {}", quoted(scripts_dir));
    std::filesystem::create_directories(scripts_dir, ec);
    if (ec) {
      log::error(kTarget, "Failed to create directory {}: {}", quoted(scripts_dir), ec.message());
      return;
    }
  }
  const std::string_view bytes = example_script();
  if (bytes.empty()) {
    log::error(kTarget, "Failed to find index.ts in embedded assets");
    return;
  }
  const std::filesystem::path target = scripts_dir / "index.ts.example";
  // Any entry of that name counts, whether file, folder or link, so an edited copy is never
  // overwritten. A status error falls through to writing.
  if (std::filesystem::exists(std::filesystem::symlink_status(target, ec)) && !ec) {
    log::debug(kTarget, "index.ts.example already exists at {}, skipping", quoted(target));
    return;
  }
  log::debug(kTarget, "Writing index.ts.example to {}", quoted(target));
  std::FILE* file = std::fopen(target.c_str(), "wb");
  if (!file) {
    log::error(kTarget, "Failed to create index.ts.example file: {}", std::strerror(errno));
    return;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // errno is saved before fclose can change it. A failed write then reports its own reason, and a
  // failed close reports the close's reason.
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    log::error(kTarget, "Failed to write data to index.ts.example: {}",
               std::strerror(written ? errno : write_errno));
    return;
  }
  log::debug(kTarget, "Successfully wrote index.ts.example");
}

boost::asio::awaitable<void> write_example_script(std::filesystem::path scripts_dir) {
  // The awaited operation is built in a local first: g++ 12 destroys some temporaries of a
  // co_await expression twice.
  auto work = [&scripts_dir] {
    write_example_script_file(scripts_dir);
    return true;
  };
  try {
    auto written = async::run_blocking(work);
    (void)co_await std::move(written);
  } catch (const std::exception& e) {
    log::error(kTarget, "Task to write index.ts.example failed: {}", e.what());
  }
}

}  // namespace zembrit::reactor
