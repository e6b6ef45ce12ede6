#include "file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "os_error.h"
#include "path_components.h"

namespace fs = std::filesystem;

namespace zembrit::relauncher {

Result<> write_whole_file(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return fail(os_error_text(code));
    }
    rest.remove_prefix(static_cast<size_t>(n));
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

  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(temp, fs::status(source).permissions(), ec);
  if (!ec && ::rename(temp.c_str(), destination.c_str()) != 0) ec.assign(errno, std::system_category());
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(os_error_text(ec));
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
