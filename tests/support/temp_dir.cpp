/*
 * File helpers for tests. TempDir creates a unique folder under the system temporary folder and
 * removes its whole tree on destruction. The free functions write and read whole files, set up a
 * home with fixed preferences, find a free loopback port and locate the build folder.
 */
#include "tests/support/temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zembrit::testing {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the XXXXXX in place, so pattern then holds the created path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path make_silent_home(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  const fs::path config = home / ".config";
  const fs::path prefs = config / "zembrit" / "Desktop" / "config";
  fs::create_directories(prefs);
  fs::create_directories(home / "run");
  // owner_all leaves the run folder readable, writable and searchable by its owner alone (mode
  // 0700).
  fs::permissions(home / "run", fs::perms::owner_all);
  std::ofstream(prefs / "preferences.toml") << "language = \"en\"\njob_handling_mode = \"silent\"\n"
                                               "cloud_print = false\nauto_start = false\nauto_share = false\n"
                                               "pause_printing = false\n";
  return config;
}

void write_file(const std::filesystem::path& path, std::string_view data) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // trunc replaces any earlier content instead of overwriting only its start.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port at bind, and getsockname then reads which one it
  // chose.
  addr.sin_port = 0;
  int port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  // The socket is closed before returning, so another process may take the port afterwards; 0 when
  // any step failed.
  return port;
}

std::filesystem::path build_dir() {
  const char* dir = std::getenv("ZEMBRIT_BUILD_DIR");
  // Without ZEMBRIT_BUILD_DIR, falls back to the folder the test runs in.
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

}  // namespace zembrit::testing
