/*
 * Tests two start-up helpers: the single-instance check that claims a port and keeps it, and the
 * choice of the resource directory from the executable's path. free_port gets a port number the
 * kernel reports as free, then closes its socket so the check under test can bind that port. The
 * single-instance test captures stdout to compare both messages in order. The assets test builds a
 * temporary layout, first without and then with a Resources entry beside the bin folder, and reads
 * the logged mode.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "startup/assets_dir.h"
#include "startup/single_instance.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace zembrit::startup {
namespace {

// A free loopback port, released again.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0 from the value-initialisation above, so bind lets the kernel pick a free
  // loopback port, which getsockname then reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port arrives in network byte order, and ntohs turns it into the host's order.
  return ntohs(addr.sin_port);
}

TEST(SingleInstanceTest, FirstHoldsThePortAndASecondSeesIt) {
  const std::uint16_t port = free_port();
  ::testing::internal::CaptureStdout();
  // The first check in this process binds the port and must report itself as the only instance.
  EXPECT_TRUE(std::holds_alternative<OnlyInstance>(check_single_instance({.port = port})));
  // The listener is kept: a second check (as a second process would) finds the port taken.
  EXPECT_TRUE(std::holds_alternative<AnotherInstance>(check_single_instance({.port = port})));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The {0} placeholder reuses the single port argument in both expected lines.
  EXPECT_EQ(out, fmt::format("Successfully bound to port {0}. This is the only instance.\n"
                             "Port {0} is already in use. Another instance is running.\n", port));
}

TEST(AssetsDirTest, ResourcesBesideTheExecutableFolderElseAssets) {
  zembrit::testing::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "bin");
  zembrit::testing::LogCapture logs;
  // No Resources entry exists beside bin yet, so the relative development directory is chosen.
  EXPECT_EQ(assets_base_dir_for(tmp.path() / "bin" / "zembrit"), "assets");
  EXPECT_TRUE(logs.contains("Running in development mode, using resources from: \"assets\""));

  // A plain file named Resources, not a directory, is enough to switch to bundled mode.
  std::ofstream(tmp.path() / "Resources") << "a file counts too";
  const auto bundled = assets_base_dir_for(tmp.path() / "bin" / "zembrit");
  // The expected path keeps the ".." as built, so the result is compared without normalisation.
  EXPECT_EQ(bundled, tmp.path() / "bin" / ".." / "Resources");
  EXPECT_TRUE(logs.contains("Running in bundled mode, using resources from: \"" + bundled.string() + "\""));
}

}  // namespace
}  // namespace zembrit::startup
