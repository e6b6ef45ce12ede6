#include "base/file_writes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace zembrit::files {
namespace {

class PosixFileSystem final : public FileSystem {
 public:
  int open(const std::filesystem::path& path, Open how) override {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    switch (how) {
      case Open::Truncate: flags |= O_TRUNC; break;
      case Open::Append: flags |= O_APPEND; break;
      case Open::Exclusive: flags |= O_EXCL; break;
    }
    // Creates the file with mode 0600 (before umask). On failure it returns -errno so that callers
    // can tell an error from a descriptor by its sign.
    const int fd = ::open(path.c_str(), flags, 0600);
    return fd < 0 ? -errno : fd;
  }
  long write(int fd, std::string_view bytes) override {
    // May write fewer bytes than given; OutputFile::write loops over the rest.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    return n < 0 ? -errno : static_cast<long>(n);
  }
  int sync(int fd) override { return ::fsync(fd) == 0 ? 0 : -errno; }
  int close(int fd) override { return ::close(fd) == 0 ? 0 : -errno; }
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
  }
  int rename_new(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // RENAME_NOREPLACE fails with EEXIST when `to` exists. Only EINVAL or ENOSYS, which mean the
    // flag is unsupported, lead to the fallbacks.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -errno;
    // A file system without the flag: a second name (which fails when `to` exists), then the
    // first one goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return -errno;
    // Nor hard links (FAT): the name is checked first, which leaves a moment for another process.
    struct stat existing;
    if (::lstat(to.c_str(), &existing) == 0) return -EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
  }
  int sync_folder(const std::filesystem::path& folder) override {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    const int result = ::fsync(fd) == 0 ? 0 : -errno;
    ::close(fd);
    return result;
  }
  int remove(const std::filesystem::path& path) override { return ::unlink(path.c_str()) == 0 ? 0 : -errno; }
};

struct Installed {
  std::mutex mutex;
  std::shared_ptr<FileSystem> files;  // null: the real one
};

Installed& installed() {
  // Allocated once and never destroyed, so it stays usable while other statics are torn down.
  static Installed* i = new Installed();
  return *i;
}

std::string reason(int negative_errno) { return std::strerror(-negative_errno); }

}  // namespace

std::shared_ptr<FileSystem> system_file_system() {
  static const std::shared_ptr<FileSystem> posix = std::make_shared<PosixFileSystem>();
  return posix;
}

std::shared_ptr<FileSystem> file_system() {
  Installed& i = installed();
  std::lock_guard lock(i.mutex);
  // Returns a copy of the pointer, so a caller keeps its file system even after a ScopedFileSystem
  // restores another.
  return i.files ? i.files : system_file_system();
}

ScopedFileSystem::ScopedFileSystem(std::shared_ptr<FileSystem> files) {
  Installed& i = installed();
  std::lock_guard lock(i.mutex);
  // Scopes nest: each one remembers what it replaced and restores it on destruction.
  previous_ = std::exchange(i.files, std::move(files));
}

ScopedFileSystem::~ScopedFileSystem() {
  Installed& i = installed();
  std::lock_guard lock(i.mutex);
  i.files = std::move(previous_);
}

// Keeping files_ means the descriptor is written and closed through the file system that opened
// it, whatever is installed later.
OutputFile::OutputFile(std::shared_ptr<FileSystem> files, std::filesystem::path path, int fd)
    : files_(std::move(files)), path_(std::move(path)), fd_(fd) {}

// The moved-from object holds -1, so its destructor closes nothing.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : files_(std::move(other.files_)), path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    files_ = std::move(other.files_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Close errors are lost here; call close() to see them.
OutputFile::~OutputFile() { (void)close(); }

Result<OutputFile> OutputFile::open(const std::filesystem::path& path, Open how) {
  auto files = file_system();
  const int fd = files->open(path, how);
  if (fd < 0) return failf("Failed to create {}: {}", path.string(), reason(fd));
  return OutputFile(std::move(files), path, fd);
}

Result<void> OutputFile::write(std::string_view bytes) {
  if (fd_ < 0) return failf("Failed to write {}: {}", path_.string(), reason(-EBADF));
  while (!bytes.empty()) {
    const long n = files_->write(fd_, bytes);
    // An interrupted write is retried. A short write drops only the bytes taken: for 10 bytes with
    // 4 written, the next call gets 6.
    if (n == -EINTR) continue;
    if (n < 0) return failf("Failed to write {}: {}", path_.string(), reason(static_cast<int>(n)));
    // A write that takes nothing and reports no error would go round for ever.
    if (n == 0) return failf("Failed to write {}: {}", path_.string(), reason(-EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> OutputFile::sync() {
  if (fd_ < 0) return failf("Failed to write {}: {}", path_.string(), reason(-EBADF));
  if (const int r = files_->sync(fd_); r < 0) return failf("Failed to write {}: {}", path_.string(), reason(r));
  return {};
}

Result<void> OutputFile::close() {
  if (fd_ < 0) return {};
  // fd_ becomes -1 before the call, so a later close is a no-op even when this one fails.
  const int r = files_->close(std::exchange(fd_, -1));
  if (r < 0) return failf("Failed to write {}: {}", path_.string(), reason(r));
  return {};
}

Result<void> replace_file(const std::filesystem::path& file, std::string_view text) {
  // Example: "jobs.json" is written as "jobs.json.new".
  const std::filesystem::path temporary = file.string() + ".new";
  auto out = ZEMBRIT_TRY(OutputFile::open(temporary, Open::Truncate));
  auto files = file_system();
  auto written = out.write(text);
  if (written) written = out.sync();
  // The first failure is kept: a close error counts only when the write and the sync succeeded.
  // The temporary file is then removed.
  if (auto closed = out.close(); written && !closed) written = closed;
  if (!written) {
    (void)files->remove(temporary);
    return written;
  }
  if (const int r = files->rename(temporary, file); r < 0) {
    (void)files->remove(temporary);
    return failf("Failed to rename {}: {}", temporary.string(), reason(r));
  }
  // The new name survives a power loss once the folder is on disk too.
  (void)files->sync_folder(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
  return {};
}

}  // namespace zembrit::files
