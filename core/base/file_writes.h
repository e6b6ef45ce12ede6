#pragma once
// The files the program writes itself go through one small interface, FileSystem (open, write,
// sync, close, rename, remove), as the printing code goes through the platform spooler: the real
// one calls POSIX; a test installs another for the scope of an object, so that a failing sync, a
// full disk or a short write happens where the program meets it (FaultyFileSystem in
// base/testing/faulty_files.h, library zembrit_base_fakes).
//
// Writing a file whole or not at all (a temporary beside it, written, synced and renamed over
// it, then its folder synced; on a failure the old file stays and the temporary goes):
//   ZEMBRIT_TRY(files::replace_file(path, text));
//
// Writing piece after piece (a log file):
//   auto out = ZEMBRIT_TRY(files::OutputFile::open(path, files::Open::Append));
//   ZEMBRIT_TRY(out.write(line));   // all of it: short writes go on, EINTR is tried again
//   ZEMBRIT_TRY(out.sync());        // on disk
//
// A test:
//   auto faulty = std::make_shared<files::testing::FaultyFileSystem>();
//   files::ScopedFileSystem use{faulty};
//   faulty->fail_sync(EIO);          // every fsync fails from now on
//
// Failures name the file and the system's reason: "Failed to create <path>: <reason>",
// "Failed to write <path>: <reason>" (a write or sync), "Failed to rename <path>: <reason>".
// An OutputFile keeps the file system it was opened with; functions here take the one in use
// when they are called. The functions may be called from any thread; one OutputFile is used by
// one thread at a time.

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace zembrit::files {

enum class Open {
  Truncate,   // created when absent, emptied when present
  Append,     // created when absent, written at its end
  Exclusive,  // created; fails (EEXIST) when present
};

// The system calls behind the writes, with the kernel's conventions: a negative result is
// -errno. Files are created with mode 0600.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // A descriptor open for writing `path`, or -errno.
  virtual int open(const std::filesystem::path& path, Open how) = 0;
  // Writes at most bytes.size() bytes of `bytes`: how many it wrote (fewer is a short write), or -errno.
  virtual long write(int fd, std::string_view bytes) = 0;
  // fsync(2): 0 or -errno.
  virtual int sync(int fd) = 0;
  // close(2): 0 or -errno; the descriptor is gone either way.
  virtual int close(int fd) = 0;
  // rename(2) over an existing `to`: 0 or -errno.
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // rename(2) to a `to` that must not exist yet: -EEXIST when it does (another process gave the
  // name first), and then `from` stays; 0 or -errno.
  virtual int rename_new(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // fsync(2) of a folder, so that a name made or changed in it survives a power loss: 0 or -errno.
  virtual int sync_folder(const std::filesystem::path& folder) = 0;
  // unlink(2): 0 or -errno.
  virtual int remove(const std::filesystem::path& path) = 0;
};

// The real one.
std::shared_ptr<FileSystem> system_file_system();
// The one in use: the real one unless a test installed another.
std::shared_ptr<FileSystem> file_system();

// Installs `files` for the lifetime of the object (tests).
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(std::shared_ptr<FileSystem> files);
  ~ScopedFileSystem();
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  std::shared_ptr<FileSystem> previous_;
};

// A file open for writing; closed when it goes.
class OutputFile {
 public:
  static Result<OutputFile> open(const std::filesystem::path& path, Open how);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();

  // Writes all of `bytes`.
  Result<void> write(std::string_view bytes);
  Result<void> sync();
  // Closes it now (a close can report a failed write); later calls fail.
  Result<void> close();
  const std::filesystem::path& path() const { return path_; }

 private:
  OutputFile(std::shared_ptr<FileSystem> files, std::filesystem::path path, int fd);

  std::shared_ptr<FileSystem> files_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// Writes `text` to `file` through "<file>.new" beside it: afterwards the file holds `text` whole,
// or, on a failure, what it held before (or stays absent).
Result<void> replace_file(const std::filesystem::path& file, std::string_view text);

}  // namespace zembrit::files
