#pragma once
// A temporary folder removed with everything in it when the object goes away.

#include <filesystem>
#include <string>

namespace zembrit::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zembrit-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Makes `home` a home the program starts in without asking anything: preferences in English with
// jobs printed silently and no cloud print, auto start or sharing, and a private run folder.
// Returns its configuration folder (for XDG_CONFIG_HOME).
std::filesystem::path make_silent_home(const std::filesystem::path& home);
// Writes `data` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view data);
// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();
// The build folder (ZEMBRIT_BUILD_DIR, set by CTest) and the source folder.
std::filesystem::path build_dir();
std::filesystem::path source_dir();

}  // namespace zembrit::testing
