/*
 * Implements write_private_file. It creates the folder and sets it to 0700, writes the text to a
 * mkstemp file beside the target, flushes it, closes it, and renames it over the target. Every
 * failure after the temporary file exists unlinks that file before returning, so only the old or
 * the new content is ever at the path.
 */
#include "app_state/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace zembrit::app_state {
namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

Result<> make_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failf("Failed to create folder {}: {}", folder.string(), ec.message());
  // Runs even when the folder already existed, so an existing folder is also set to 0700. Parents
  // created along the way keep their default mode.
  if (::chmod(folder.c_str(), 0700) != 0)
    return failf("Failed to restrict folder {}: {}", folder.string(), errno_text());
  return {};
}

Result<> write_all(int fd, std::string_view text) {
  // write may accept fewer bytes than asked for, so the loop goes on from the remainder until
  // everything is written.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text());
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(errno_text());
  return {};
}

}  // namespace

Result<> write_private_file(const fs::path& path, std::string_view text) {
  fs::path folder = path.parent_path();
  // A bare file name has an empty parent, which would make the temporary path lack a folder.
  if (folder.empty()) folder = ".";
  ZEMBRIT_TRY(make_private_folder(folder));

  // The dot prefix keeps the temporary file hidden. mkstemp replaces XXXXXX in place, which is why
  // temp is a writable std::string.
  std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());  // created 0600
  if (fd < 0) return failf("Failed to create {}: {}", temp, errno_text());
  auto written = write_all(fd, text);
  // A close error is recorded only if writing succeeded, so the first cause is the one reported.
  if (::close(fd) != 0 && written) written = fail(errno_text());
  if (!written) {
    ::unlink(temp.c_str());
    return failf("Failed to write {}: {}", path.string(), written.error().message);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved before unlink, which could overwrite errno.
    auto cause = errno_text();
    ::unlink(temp.c_str());
    return failf("Failed to replace {}: {}", path.string(), cause);
  }
  return {};
}

}  // namespace zembrit::app_state
