/*
 * Wraps a real file system for tests: each call is recorded in calls_ and passed on to real_,
 * unless a fault is set and the path ends with suffix_ (an empty suffix matches every path). The
 * faults are a fixed errno for sync or rename, returned negated, plus a room budget and a
 * per-write cap that shorten writes or fail them with ENOSPC. mutex_ guards all this state and is
 * released before each real call.
 */
#include "base/testing/faulty_files.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace zembrit::files::testing {

void FaultyFileSystem::fail_sync(int error) {
  std::lock_guard lock(mutex_);
  sync_error_ = error;
}

void FaultyFileSystem::fail_rename(int error) {
  std::lock_guard lock(mutex_);
  rename_error_ = error;
}

void FaultyFileSystem::set_room(std::optional<std::size_t> bytes) {
  std::lock_guard lock(mutex_);
  room_ = bytes;
}

void FaultyFileSystem::set_most_per_write(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  most_per_write_ = bytes;
}

void FaultyFileSystem::only_for(std::string suffix) {
  std::lock_guard lock(mutex_);
  suffix_ = std::move(suffix);
}

std::vector<std::string> FaultyFileSystem::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Like path_of, this expects the caller to hold mutex_; a descriptor missing from open_ is shown
// as "fd N".
bool FaultyFileSystem::hits(const std::filesystem::path& path) const { return path.string().ends_with(suffix_); }

std::string FaultyFileSystem::path_of(int fd) const {
  auto it = open_.find(fd);
  return it == open_.end() ? fmt::format("fd {}", fd) : it->second.string();
}

int FaultyFileSystem::open(const std::filesystem::path& path, Open how) {
  const int fd = real_->open(path, how);
  std::lock_guard lock(mutex_);
  calls_.push_back("open " + path.string());
  // Only descriptors the real open returned are mapped, so no fault can later match a failed open.
  if (fd >= 0) open_[fd] = path;
  return fd;
}

long FaultyFileSystem::write(int fd, std::string_view bytes) {
  {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(fd);
    calls_.push_back(fmt::format("write {} {}", path_of(fd), bytes.size()));
    if (it != open_.end() && hits(it->second)) {
      // The cap is applied first, then the room: with room 10 and a cap of 4, an 8-byte write
      // passes 4 bytes and leaves room 6; at room 0 the write fails before the real call.
      if (most_per_write_ > 0) bytes = bytes.substr(0, most_per_write_);
      if (room_) {
        if (*room_ == 0) return -ENOSPC;
        bytes = bytes.substr(0, *room_);
      }
    }
  }
  const long n = real_->write(fd, bytes);
  std::lock_guard lock(mutex_);
  // Room shrinks by what the real write took, not by what was asked; open_ is checked again
  // because the lock was released during the write.
  if (n > 0 && room_ && open_.contains(fd) && hits(open_[fd])) *room_ -= static_cast<std::size_t>(n);
  return n;
}

int FaultyFileSystem::sync(int fd) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("sync " + path_of(fd));
    if (sync_error_ != 0 && open_.contains(fd) && hits(open_[fd])) return -sync_error_;
  }
  return real_->sync(fd);
}

int FaultyFileSystem::close(int fd) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("close " + path_of(fd));
    // The call is recorded before the erase, so this line still shows the path; later calls on
    // this descriptor show "fd N".
    open_.erase(fd);
  }
  return real_->close(fd);
}

int FaultyFileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("rename " + from.string() + " " + to.string());
    // Only the source path decides whether a rename fails.
    if (rename_error_ != 0 && hits(from)) return -rename_error_;
  }
  return real_->rename(from, to);
}

int FaultyFileSystem::rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("rename new " + from.string() + " " + to.string());
    if (rename_error_ != 0 && hits(from)) return -rename_error_;
  }
  return real_->rename_new(from, to);
}

int FaultyFileSystem::sync_folder(const std::filesystem::path& folder) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("sync folder " + folder.string());
  }
  return real_->sync_folder(folder);
}

int FaultyFileSystem::remove(const std::filesystem::path& path) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back("remove " + path.string());
  }
  return real_->remove(path);
}

}  // namespace zembrit::files::testing
