/*
 * Deletes matching regular files from one folder. cleanup opens the folder as a descriptor and
 * reads its entries one at a time. Each entry is filtered by name through name_matches and by type
 * through fstatat against that same descriptor, and each match is then unlinked. Directory owns
 * the stream, so every early return closes it. The first read or unlink error ends the run, and
 * files removed before it stay removed. Progress lines go to vlog, which is given the verbose
 * flag.
 */
#include "cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "logger.h"
#include "os_error.h"
#include "base/utf8.h"

namespace zembrit::relauncher {
namespace {

// Holds the DIR stream for one scope and closes it on destruction. Copying is deleted, so the
// stream can only be closed once.
class Directory {
 public:
  explicit Directory(DIR* dir) : dir_(dir) {}
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

}  // namespace

bool name_matches(std::string_view name, std::string_view pattern) {
  // Without a star, only equal names match. With one, every trailing "*" is stripped: "zembrit_**"
  // becomes the prefix "zembrit_", and "*" becomes "", which every name starts with.
  if (pattern.find('*') == std::string_view::npos) return name == pattern;
  while (pattern.ends_with('*')) pattern.remove_suffix(1);
  return name.starts_with(pattern);
}

Result<> cleanup(const std::string& temp_dir, const std::string& pattern, bool verbose) {
  vlog(verbose, fmt::format("清理临时文件: {}/{}", temp_dir, pattern));
  std::int32_t count = 0;

  struct stat folder_status {};
  // If stat fails (a missing folder, for instance), the loop is skipped and the run succeeds with
  // a count of 0. A path that exists but is not a folder fails at open instead.
  if (::stat(temp_dir.c_str(), &folder_status) == 0) {
    int folder_fd = ::open(temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return fail(os_error_text(errno));
    // When fdopendir fails it has not taken folder_fd, so the branch below closes that descriptor
    // by hand.
    Directory dir(::fdopendir(folder_fd));
    if (dir.get() == nullptr) {
      const int code = errno;
      ::close(folder_fd);
      return fail(os_error_text(code));
    }
    while (true) {
      // readdir returns null both at the end of the folder and on error, and only a nonzero errno
      // tells the two apart. That is why errno is cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return fail(os_error_text(errno));
        break;
      }
      const std::string_view raw_name = entry->d_name;
      if (raw_name == "." || raw_name == "..") continue;
      // Names are compared after lossy UTF-8 conversion, so a name that is not valid text can
      // still match a prefix.
      if (!name_matches(utf8::lossy(raw_name), pattern)) continue;

      // Judged relative to the opened folder, following links; only regular files go.
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      // unlinkat never follows a link: the link itself is removed, not the file it leads to.
      // Unix needs no write permission on the file, so read-only files go as well.
      if (::unlinkat(::dirfd(dir.get()), entry->d_name, 0) != 0) return fail(os_error_text(errno));
      const std::string path = (std::filesystem::path(temp_dir) / std::string(raw_name)).string();
      vlog(verbose, "已删除: " + utf8::lossy(path));
      ++count;
    }
  }

  vlog(verbose, fmt::format("清理完成，共删除 {} 个文件", count));
  return {};
}

}  // namespace zembrit::relauncher
