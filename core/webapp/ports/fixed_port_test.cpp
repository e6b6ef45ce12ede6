// The service on its own port 8631 (these tests hold the CTest lock of the program's ports).

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "tests/support/log_capture.h"
#include "tests/support/skip.h"
#include "webapp/http_test_util.h"

namespace zembrit::webapp {
namespace {

class FixedPortTest : public testing::ServiceTest {};

TEST_F(FixedPortTest, TakenPortEndsServeWithTheFixedText) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io);
  boost::system::error_code ec;
  const boost::asio::ip::tcp::endpoint any(boost::asio::ip::address_v4::any(), kServerPort);
  holder.open(any.protocol(), ec);
  if (!ec) holder.bind(any, ec);
  if (!ec) holder.listen(1, ec);  // held by us now, or by someone else already: taken either way

  zembrit::testing::LogCapture logs;
  testing::TestServer server(deps_, ServeOptions{}, false);
  EXPECT_EQ(server.port(), 0);
  ASSERT_TRUE(server.finished().has_value());
  ASSERT_FALSE(server.finished()->has_value());
  EXPECT_EQ(server.finished()->error().message,
            "Address 0.0.0.0:8631 already in use or permission denied");
  EXPECT_TRUE(logs.contains(log::Level::Info, "Starting IPP/AirPrint server on 0.0.0.0:8631"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to bind to address 0.0.0.0:8631: "));
}

TEST_F(FixedPortTest, DefaultsServeAllIpv4InterfacesOn8631) {
  testing::TestServer server(deps_, ServeOptions{}, false);
  if (server.port() == 0) ZEMBRIT_SKIP_WITHOUT_PEER() << "port 8631 is held by another program";
  EXPECT_EQ(server.port(), kServerPort);
  auto reply = curl({"http://127.0.0.1:8631/api/hello"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "<h1>Hello, World!</h1>");
  EXPECT_NE(curl({"-g", "http://[::1]:8631/api/hello"}).exit_code, 0);
}

}  // namespace
}  // namespace zembrit::webapp
