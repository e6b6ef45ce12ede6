// Requests that fail in the listener or in their handler fail alone: an oversized chunked
// trailer or chunk line is refused like an oversized head, a handler that throws fails its own
// request, and the service goes on serving everyone else.

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/log_capture.h"
#include "webapp/http_test_util.h"
#include "webapp/raw_client_test_util.h"

namespace zembrit::webapp {
namespace {

using namespace std::chrono_literals;
using testing::kGet;
using testing::ok;
using testing::RawClient;

class ListenerFailuresTest : public testing::ServiceTest {
 protected:
  // As the program runs the service (threads of its own); POST /printers/:name answers with the
  // length of the body it got, or throws for the names "sync", "later" and "other".
  ServeOptions options() {
    ServeOptions options;
    options.threads = 2;
    options.ipp_handler = [](HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
      const std::string name = request.params["printer_name"];
      if (name == "sync") throw std::runtime_error("thrown before waiting");
      if (name == "later") {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        throw std::runtime_error("thrown after waiting");
      }
      if (name == "other") throw 42;
      co_return HttpResponse{.status = 200, .headers = {}, .body = "got " + std::to_string(request.body.size())};
    };
    return options;
  }

  static void expect_service_goes_on(std::uint16_t port) {
    RawClient next(port);
    ASSERT_TRUE(next.send(kGet));
    EXPECT_TRUE(ok(next.read_reply()));
  }
};

std::string chunked(std::string_view target, std::string_view content_type, std::string_view body) {
  return std::string("POST ") + std::string(target) + " HTTP/1.1\r\nHost: x\r\nContent-Type: " +
         std::string(content_type) + "\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(body);
}

TEST_F(ListenerFailuresTest, OversizedTrailerOrChunkLineIsRefusedAndTheServiceGoesOn) {
  testing::TestServer server(deps_, options());
  const std::string value(65536, 't');
  std::string many_fields;
  for (int i = 0; i < 2000; ++i) many_fields += "X-" + std::to_string(i) + ": " + std::string(30, 'f') + "\r\n";
  struct Case {
    std::string name, request, status;
  };
  const std::vector<Case> cases = {
      {"a trailer field of 64 KiB, no route", chunked("/nope", "text/plain", "0\r\nX-T: " + value + "\r\n\r\n"),
       "HTTP/1.1 400 "},
      {"a trailer field of 64 KiB, the print API",
       chunked("/api/print", "application/json", "2\r\n{}\r\n0\r\nX-T: " + value + "\r\n\r\n"), "HTTP/1.1 400 "},
      {"a trailer field of 64 KiB, the IPP endpoint",
       chunked("/printers/x", "application/ipp", "3\r\nabc\r\n0\r\nX-T: " + value + "\r\n\r\n"), "HTTP/1.1 400 "},
      {"a trailer of many fields", chunked("/printers/x", "application/ipp", "0\r\n" + many_fields + "\r\n"),
       "HTTP/1.1 400 "},
      {"a chunk line of 64 KiB", chunked("/printers/x", "application/ipp", "3;" + value + "\r\nabc\r\n0\r\n\r\n"),
       "HTTP/1.1 400 "},
      {"a short trailer", chunked("/printers/x", "application/ipp", "3\r\nabc\r\n0\r\nX-T: t\r\n\r\n"),
       "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.request));
    const std::string reply = client.read_reply();
    EXPECT_TRUE(reply.starts_with(c.status)) << reply.substr(0, 200);
    expect_service_goes_on(server.port());
  }
}

// A handler that throws, at once or after it waited, with an exception of the standard library
// or another kind: its request gets a 500, the failure is logged once, and the same connection
// and every other go on.
TEST_F(ListenerFailuresTest, HandlerThatThrowsFailsOnlyItsRequest) {
  zembrit::testing::LogCapture logs;
  testing::TestServer server(deps_, options());
  RawClient client(server.port());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sync", "Request handler failed: thrown before waiting"},
      {"later", "Request handler failed: thrown after waiting"},
      {"other", "Request handler failed"},
  };
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    logs.clear();
    ASSERT_TRUE(client.send("POST /printers/" + name + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
    const std::string reply = client.read_reply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 ")) << reply;
    EXPECT_EQ(logs.count(line), 1u) << logs.text();
    expect_service_goes_on(server.port());
  }
  ASSERT_TRUE(client.send("POST /printers/x HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"));
  const std::string reply = client.read_reply();
  EXPECT_TRUE(ok(reply) && reply.ends_with("got 2")) << reply;
}

}  // namespace
}  // namespace zembrit::webapp
