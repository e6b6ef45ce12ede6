#include "file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "os_error.h"
#include "path_components.h"

namespace fs = std::filesystem;

namespace zembrit::relauncher {
namespace {

// Writes all of `data` to `fd`; 0 or the errno of the failure.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Copies the bytes of `source` over the existing file `target` and syncs them to the disk,
// so that the rename that follows never puts an empty or partial file in place.
int copy_content(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  int out = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) {
    const int code = errno;
    ::close(in);
    return code;
  }
  int code = 0;
  char buffer[1 << 16];
  while (code == 0) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno != EINTR) code = errno;
      continue;
    }
    if (n == 0) break;
    code = write_all(out, std::string_view(buffer, static_cast<size_t>(n)));
  }
  if (code == 0 && ::fsync(out) != 0) code = errno;
  if (::close(out) != 0 && code == 0) code = errno;
  ::close(in);
  return code;
}

}  // namespace


Result<> write_whole_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  if (const int code = write_all(fd, text); code != 0) {
    ::close(fd);
    return fail(os_error_text(code));
  }
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

Result<> copy_file_over(const std::string& source, const std::string& target) {
  std::error_code ec;
  fs::path destination = target;
  if (fs::is_symlink(destination, ec)) {
    destination = fs::weakly_canonical(destination, ec);
    if (ec) return fail(os_error_text(ec));
  }
  if (fs::is_directory(destination, ec)) return fail(os_error_text(EISDIR));
  if (!fs::is_regular_file(source, ec)) {
    if (ec) return fail(os_error_text(ec));
    return fail(os_error_text(fs::is_directory(source) ? EISDIR : EINVAL));
  }

  // A temporary name in the target's folder, so that the rename stays on one file system.
  const std::string folder = parent_of(destination.string()).value_or("/");
  const std::string name = last_component(destination.string()).value_or("app");
  std::string temp = (fs::path(folder.empty() ? "." : folder) / ("." + name + ".new-XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(os_error_text(errno));
  ::close(fd);

  // Copied by hand: the library's copy reports a full disk as an input/output error.
  int code = copy_content(source, temp);
  if (code == 0) {
    fs::permissions(temp, fs::status(source).permissions(), ec);
    if (ec) code = ec.value();
  }
  if (code == 0 && ::rename(temp.c_str(), destination.c_str()) != 0) code = errno;
  if (code != 0) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(os_error_text(code));
  }
  return {};
}

Result<> remove_folder(const std::string& target) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(target, ec);
  if (ec) return fail(os_error_text(ec));
  if (status.type() != fs::file_type::directory && status.type() != fs::file_type::symlink) {
    return fail(os_error_text(ENOTDIR));
  }
  if (status.type() == fs::file_type::symlink && !fs::is_directory(target, ec)) {
    return fail(os_error_text(ENOTDIR));
  }
  // remove_all never follows links: a link is removed itself, never what it leads to.
  fs::remove_all(target, ec);
  if (ec) return fail(os_error_text(ec));
  return {};
}

Result<> create_folders(const std::string& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error_text(ec));
  return {};
}

}  // namespace zembrit::relauncher
