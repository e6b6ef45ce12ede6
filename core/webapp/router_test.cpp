// The routing of the service as an HTTP client sees it, through curl against a real listener.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "database/database.h"
#include "tests/support/log_capture.h"
#include "webapp/http_test_util.h"

namespace zembrit::webapp {
namespace {

// Only the name is set, which is enough for /api/print to find the printer by name in the logging
// test below.
Printer named_printer(std::string name) {
  Printer printer;
  printer.name = std::move(name);
  return printer;
}

class RoutingTest : public testing::ServiceTest {
 protected:
  testing::CurlReply get(std::vector<std::string> args) { return curl(args); }
};

// One row of the table test: the request to send and the status, allow header and body it must get
// back.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string allow;  // expected "allow" header ("" = none)
  std::string body;   // expected body ("*" = not checked)
};

// Each row checks one routing decision as a client sees it: case-sensitive paths, the trailing
// slash, an ignored query, 405 allow lists and percent-decoded parameters. Every reply, errors
// included, must carry the CORS and vary headers. The IPP handler is replaced by one that echoes
// the decoded printer name, so the body shows what ":printer_name" received.
TEST_F(RoutingTest, RoutesAnswerAsTheTableSays) {
  ServeOptions options;
  options.ipp_handler = [](HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
    co_return text_reply(200, "application/ipp", "ipp:" + request.params["printer_name"]);
  };
  testing::TestServer server(deps_, options);
  const std::vector<RouteCase> cases = {
      {"GET", "/api", 200, "", R"({"status":"ok","message":"Vorediv service is running"})"},
      {"GET", "/api/", 404, "", ""},
      {"GET", "/api/hello", 200, "", "<h1>Hello, World!</h1>"},
      {"GET", "/api/HELLO", 404, "", ""},
      {"GET", "/API/hello", 404, "", ""},
      {"GET", "/api/hello?x=1", 200, "", "<h1>Hello, World!</h1>"},
      {"GET", "/nothing/here", 404, "", ""},
      {"POST", "/api/printers", 405, "GET,HEAD", ""},
      {"DELETE", "/api", 405, "GET,HEAD", ""},
      {"GET", "/test", 405, "POST", ""},
      {"POST", "/oauth/callback", 405, "GET,HEAD", ""},
      {"GET", "/api/print", 405, "POST", ""},
      {"GET", "/printers/office", 405, "POST", ""},
      {"POST", "/printers/office", 200, "", "ipp:office"},
      {"POST", "/printers/Front%20Desk%2F2", 200, "", "ipp:Front Desk/2"},
      {"POST", "/printers/", 404, "", ""},
      {"POST", "/printers/a/b", 404, "", ""},
  };
  // The trace names the method and target of a failing row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = get({"-X", c.method, server.url(c.target)});
    ASSERT_EQ(reply.exit_code, 0) << reply.stderr_text;
    EXPECT_EQ(reply.status, c.status);
    // A missing header reads as "", which matches the rows that expect no allow header.
    EXPECT_EQ(reply.header("allow"), c.allow);
    if (c.body != "*") {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("vary"),
              "origin, access-control-request-method, access-control-request-headers");
  }
}

// The default IPP endpoint is used here. A short body reaches it and gets 200 with an empty body
// even for an unknown printer. A 3,000,000-byte body exceeds the 2,097,152-byte limit and gets 413
// with the limit text.
TEST_F(RoutingTest, IppRouteReachesTheEndpointWithinTheBodyLimit) {
  testing::TestServer server(deps_);
  auto file = dir_ / "body";
  zembrit::testing::write_file(file, "short");
  auto unknown = get({"--data-binary", "@" + file.string(), server.url("/printers/nobody")});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "");
  zembrit::testing::write_file(file, std::string(3'000'000, 'x'));
  auto large = get({"-H", "Content-Type: application/ipp", "--data-binary", "@" + file.string(),
                    server.url("/printers/nobody")});
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body, "Failed to buffer the request body: length limit exceeded");
  // The connection of a refused body is closed without a reset: the reply arrived whole, and
  // the service goes on serving.
  EXPECT_EQ(get({server.url("/api/hello")}).status, 200);
}

// Routed paths, unrouted paths and parameter paths all get the same preflight reply, never 404 or
// 405, and with no allow header.
TEST_F(RoutingTest, OptionsIsAnsweredOnEveryPath) {
  testing::TestServer server(deps_);
  for (std::string target : {"/api/print", "/nowhere", "/test", "/printers/x"}) {
    SCOPED_TRACE(target);
    auto reply = get({"-X", "OPTIONS", "-H", "Origin: http://example.com", "-H",
                      "Access-Control-Request-Method: POST", server.url(target)});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.header("access-control-allow-methods"), "*");
    EXPECT_EQ(reply.header("access-control-allow-headers"), "*");
    EXPECT_FALSE(reply.has_header("allow"));
  }
}

// Sends `bytes` on one connection and reads until the server closes it.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(bytes));
  std::string out;
  boost::system::error_code ec;
  // The error of the final read is ignored because the server closing the connection is what ends
  // it; the result is whatever bytes arrived.
  boost::asio::read(socket, boost::asio::dynamic_buffer(out), ec);
  return out;
}

// curl -I shows only the head, so a raw second exchange on one connection checks that no body
// bytes were written: the GET reply must start right after the blank line of the HEAD reply. The
// content-length of 22 is the length of "<h1>Hello, World!</h1>".
TEST_F(RoutingTest, HeadRunsTheGetRouteWithoutBody) {
  testing::TestServer server(deps_);
  auto reply = get({"-I", server.url("/api/hello")});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.header("content-length"), "22");
  // No body bytes follow the head: the next reply on the connection starts right after it.
  std::string both = raw_exchange(server.port(),
                                  "HEAD /api/hello HTTP/1.1\r\nHost: x\r\n\r\n"
                                  "GET /api HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The first blank line ends the head of the HEAD reply.
  auto first_end = both.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_TRUE(both.substr(first_end + 4).starts_with("HTTP/1.1 200 OK\r\n")) << both;
  EXPECT_TRUE(both.ends_with(R"({"status":"ok","message":"Vorediv service is running"})")) << both;
}

TEST_F(RoutingTest, KeepsConnectionsOpenAcrossRequests) {
  testing::TestServer server(deps_);
  // A single curl run with several URLs reuses its connection only if the server keeps it open, so
  // the 404 in the middle must not close it.
  auto reply = get({"-v", server.url("/api/hello"), "-o", "/dev/null", server.url("/api/hello"), "-o",
                    "/dev/null", server.url("/nope"), "-o", "/dev/null", server.url("/api")});
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.stderr_text.find("Re-using existing connection"), std::string::npos)
      << reply.stderr_text;
}

// The listener binds an IPv4 address only, so a connection to the IPv6 loopback fails and curl
// reports no status. The -g option stops curl from treating the brackets as a glob.
TEST_F(RoutingTest, ListensOnIpv4Only) {
  testing::TestServer server(deps_);
  auto v4 = get({"http://127.0.0.1:" + std::to_string(server.port()) + "/api/hello"});
  EXPECT_EQ(v4.status, 200);
  auto v6 = get({"-g", "http://[::1]:" + std::to_string(server.port()) + "/api/hello"});
  EXPECT_NE(v6.exit_code, 0);
  EXPECT_EQ(v6.status, 0);
}

// The test's own acceptor holds the port, so the server must fail to bind at once. It must report
// port 0, a failed result with the address in its message, and both the info and error log lines.
TEST_F(RoutingTest, TakenPortFailsAtOnceWithTheAddressInTheText) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = holder.local_endpoint().port();
  zembrit::testing::LogCapture logs;
  ServeOptions options;
  options.address = "127.0.0.1";
  options.port = port;
  testing::TestServer server(deps_, options, false);
  EXPECT_EQ(server.port(), 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // finished() holds a value once serve has returned, and that result must hold an error.
  ASSERT_TRUE(server.finished().has_value());
  ASSERT_FALSE(server.finished()->has_value());
  EXPECT_EQ(server.finished()->error().message,
            "Address " + address + " already in use or permission denied");
  EXPECT_TRUE(logs.contains(log::Level::Info, "Starting IPP/AirPrint server on " + address));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to bind to address " + address + ": "))
      << logs.text();
}

// Reject mode makes a submission to an existing printer fail with 503. In the first batch, only
// /api/hello and /api/print are logged: /oauth/callback is not marked logged, and /api/unknown
// matches no route. The 404 of /api/print is not a 5xx, so nothing is marked failed.
TEST_F(RoutingTest, ApiRequestsAreLoggedAndServerErrorsMarkedFailed) {
  ASSERT_TRUE(engine_.job_handling->set(JobHandlingMode::Reject));
  testing::TestServer server(deps_);
  zembrit::testing::LogCapture logs;
  get({server.url("/api/hello")});
  get({server.url("/oauth/callback?token=x")});
  get({server.url("/api/unknown")});
  auto rejected = get({"-H", "Content-Type: application/json", "--data",
                       R"({"printer_name":"p","document":{"url":"data:,x"}})",
                       server.url("/api/print")});
  EXPECT_EQ(rejected.status, 404);  // no printer of that name: refused before the mode
  EXPECT_EQ(logs.count("started processing request"), 2u) << logs.text();
  EXPECT_EQ(logs.count("finished processing request"), 2u);
  EXPECT_EQ(logs.count("response failed"), 0u);

  // Once printer "p" exists, the same submission reaches reject mode, and its 503 must produce one
  // "response failed" event inside the request span.
  ASSERT_TRUE(database::save_printer(engine_.db, named_printer("p")));
  logs.clear();
  auto refused = get({"-H", "Content-Type: application/json", "--data",
                      R"({"printer_name":"p","document":{"url":"data:,x"}})",
                      server.url("/api/print")});
  EXPECT_EQ(refused.status, 503);
  bool failed = false;
  for (const auto& r : logs.records()) {
    if (r.message != "response failed") continue;
    failed = true;
    EXPECT_EQ(r.level, log::Level::Error);
    ASSERT_EQ(r.spans, std::vector<std::string>{"request"});
    ASSERT_EQ(r.fields.size(), 2u);
    // Fields keep the order emit received them in: classification first, then latency.
    EXPECT_EQ(r.fields[0].value, "Status code: 503 Service Unavailable");
    EXPECT_TRUE(r.fields[1].value.ends_with(" ms"));
  }
  EXPECT_TRUE(failed) << logs.text();
  EXPECT_TRUE(logs.contains("Rejected due to reject mode"));
}

// A query may carry a secret (a token, a signature): the request span shows the path alone.
TEST_F(RoutingTest, TheRequestSpanShowsTheTargetWithoutItsQuery) {
  testing::TestServer server(deps_);
  zembrit::testing::LogCapture logs;
  EXPECT_EQ(get({server.url("/api/printers?token=TSECRET")}).status, 200);
  // The span shows its fields as name=value pairs in the order they were built, with uri taken
  // from the path alone.
  EXPECT_TRUE(logs.contains("request{method=GET uri=/api/printers version=HTTP/1.1}: ")) << logs.text();
  EXPECT_EQ(logs.count("finished processing request"), 1u) << logs.text();
  EXPECT_FALSE(logs.contains("TSECRET")) << logs.text();
}

}  // namespace
}  // namespace zembrit::webapp
