#pragma once
// The real file system with faults made on purpose, for tests of the code that writes files
// through base/file_writes.h. Each fault holds from the call that sets it until it is changed;
// the calls made are recorded, so that a test can check their order (a sync before the rename).
//
//   auto faulty = std::make_shared<files::testing::FaultyFileSystem>();
//   files::ScopedFileSystem use{faulty};
//   faulty->fail_sync(EIO);            // every fsync fails with EIO
//   faulty->set_room(100);             // a full disk after 100 more bytes: then ENOSPC
//   faulty->set_most_per_write(3);     // each write takes at most 3 bytes (short writes)
//   faulty->fail_rename(EXDEV);
//   faulty->only_for(".new");          // faults hit only paths that end so ("" for all)
//   faulty->calls();                   // {"open <path>", "write <path> 12", "sync <path>",
//                                      //  "close <path>", "rename <from> <to>",
//                                      //  "rename new <from> <to>",
//                                      //  "sync folder <path>", "remove <path>"}

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file_writes.h"

namespace zembrit::files::testing {

class FaultyFileSystem final : public FileSystem {
 public:
  void fail_sync(int error);  // 0: syncs work
  void fail_rename(int error);  // rename and rename_new
  void set_room(std::optional<std::size_t> bytes);  // nullopt: no limit
  void set_most_per_write(std::size_t bytes);       // 0: no limit
  void only_for(std::string suffix);
  std::vector<std::string> calls() const;

  int open(const std::filesystem::path& path, Open how) override;
  long write(int fd, std::string_view bytes) override;
  int sync(int fd) override;
  int close(int fd) override;
  int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  int rename_new(const std::filesystem::path& from, const std::filesystem::path& to) override;
  int sync_folder(const std::filesystem::path& folder) override;
  int remove(const std::filesystem::path& path) override;

 private:
  bool hits(const std::filesystem::path& path) const;  // mutex_ held
  std::string path_of(int fd) const;                   // mutex_ held

  const std::shared_ptr<FileSystem> real_ = system_file_system();
  mutable std::mutex mutex_;
  int sync_error_ = 0;
  int rename_error_ = 0;
  std::optional<std::size_t> room_;
  std::size_t most_per_write_ = 0;
  std::string suffix_;
  std::map<int, std::filesystem::path> open_;
  std::vector<std::string> calls_;
};

}  // namespace zembrit::files::testing
