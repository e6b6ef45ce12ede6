// The shared printer's IPP client against peers on loopback: an address of this program's own
// service is refused, a peer that never answers runs into the time limit, bad addresses fail.

#include "printer/ipp_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/run_task.h"

namespace zembrit::printer {
namespace {

using namespace std::chrono_literals;

// Builds a Get-Printer-Attributes request with request id 1. Its operation group names the
// charset, the language and the target printer-uri, so each send below carries a well-formed
// request.
ipp::Message get_attributes(const std::string& uri) {
  ipp::Message m = ipp::Message::request(ipp::op::get_printer_attributes, 1);
  m.add_group(ipp::group_tag::operation)
      .set("attributes-charset", ipp::Value::charset("utf-8"))
      .set("attributes-natural-language", ipp::Value::natural_language("en"))
      .set("printer-uri", ipp::Value::uri(uri));
  return m;
}

// A loopback socket that accepts connections (the kernel does) and never answers.
struct SilentPeer {
  int fd = -1;
  int port = 0;
  // The zeroed address leaves port 0, so the kernel picks a free loopback port. getsockname then
  // reads that port back into `port`.
  SilentPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentPeer() { ::close(fd); }
};

// The rejected texts have the wrong scheme, no host, or no URI form at all. An ipp address without
// a port gets 631 and keeps its path as the resource.
TEST(IppClient, AddressesThatAreNoIppPrinterAreRefused) {
  for (const char* uri : {"http://localhost/printers/A", "ipp:///printers/A", "not a uri", "ipp://"}) {
    EXPECT_FALSE(IppClient::create(uri)) << uri;
  }
  auto client = IppClient::create("ipp://printer.example/ipp/print");
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->port(), 631);
  EXPECT_EQ((*client)->resource(), "/ipp/print");
}

TEST(IppClient, AnAddressOfThisProgramsOwnServiceIsRefusedWithoutConnecting) {
  for (const char* uri : {"ipp://127.0.0.1:8631/printers/Office", "ipp://localhost:8631/printers/Office"}) {
    auto client = IppClient::create(uri);
    ASSERT_TRUE(client);
    // The own port matches the URI's port 8631, and both loopback spellings must count as this
    // program's own address, so the send fails with that message before any connection.
    auto sent = testing::run_task((*client)->send(get_attributes(uri), {.timeout = 5s, .own_port = 8631}));
    ASSERT_FALSE(sent) << uri;
    EXPECT_EQ(sent.error().message,
              std::string("Refusing to send an IPP request to this program's own service at ") + uri);
  }
  EXPECT_TRUE(is_local_host("127.0.0.1", 631));
  EXPECT_FALSE(is_local_host("192.0.2.1", 631));
}

TEST(IppClient, APeerThatNeverAnswersRunsIntoTheTimeLimit) {
  SilentPeer peer;
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(peer.port) + "/ipp/print";
  auto client = IppClient::create(uri);
  ASSERT_TRUE(client);
  const auto start = std::chrono::steady_clock::now();
  // The kernel completes the handshake on the listening socket, so the connect succeeds and only
  // the 300 ms answer limit can end the send.
  auto sent = testing::run_task((*client)->send(get_attributes(uri), {.timeout = 300ms, .own_port = 8631}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "No answer from " + uri + " within 300 ms");
  // Shows that the send gave up near its 300 ms limit instead of waiting on.
  EXPECT_LT(took, 3s);
}

TEST(IppClient, NoListenerFailsAtTheConnection) {
  int port;
  {
    SilentPeer gone;
    port = gone.port;
  }
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(port) + "/ipp/print";
  auto client = IppClient::create(uri);
  ASSERT_TRUE(client);
  auto sent = testing::run_task((*client)->send(get_attributes(uri), {.timeout = 5s}));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message.starts_with("Failed to connect to 127.0.0.1:")) << sent.error().message;
}

}  // namespace
}  // namespace zembrit::printer
