// The listener's own reply heads against what Beast's serializer writes for the same reply, built
// the way the listener builds it for Beast.

#include "webapp/response_head.h"

#include <gtest/gtest.h>

#include <sstream>

#include <boost/beast/http.hpp>

#include "webapp/router.h"

namespace zembrit::webapp {
namespace {

namespace http = boost::beast::http;

// Builds the reply the way the listener hands it to Beast. Versions other than 10 become 11,
// keep_alive and prepare_payload let Beast add Connection and Content-Length itself, and streaming
// the message writes head and body together. That is why the test compares against the head plus
// the body.
std::string beast_bytes(const HttpResponse& reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> res;
  res.result(reply.status);
  res.version(version == 10 ? 10 : 11);
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
  res.body() = reply.body;
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return out.str();
}

// Each reply runs four times, under HTTP/1.0 and 1.1 and with and without keep-alive. The cases
// include mixed-case names, an empty value, a binary body with CR, LF and NUL bytes, and a
// 70,000-byte body. That body is allowed because the 60,000-byte limit applies to header fields
// only.
TEST(ResponseHead, SameBytesAsBeast) {
  const HttpResponse replies[] = {
      Router::with_cors(text_reply(200, "application/json", R"({"printers":[]})")),
      Router::with_cors(text_reply(200, "text/html; charset=utf-8", "<h1>Hello, World!</h1>")),
      Router::with_cors(status_reply(404)),
      Router::routing_reply(RouteMatch{.kind = RouteMatch::Kind::MethodNotAllowed, .allow = "GET,HEAD"}),
      Router::routing_reply(RouteMatch{.kind = RouteMatch::Kind::Preflight}),
      text_reply(413, kPlainText, std::string(kBodyLimitText)),
      Router::with_cors(status_reply(500)),
      text_reply(201, "application/ipp", std::string("\x02\x00\x00\x00\r\n\0x", 9)),
      status_reply(400),
      HttpResponse{.status = 200, .headers = {{"X-Mixed-Case", "v"}, {"empty", ""}}, .body = "x"},
      HttpResponse{.status = 422, .headers = {}, .body = std::string(70'000, 'b')},
  };
  for (const auto& reply : replies)
    for (unsigned version : {10u, 11u})
      for (bool keep_alive : {true, false}) {
        auto head = response_head(reply, version, keep_alive);
        // ASSERT stops at the first reply that response_head refuses and prints its status.
        ASSERT_TRUE(head) << reply.status;
        EXPECT_EQ(*head + reply.body, beast_bytes(reply, version, keep_alive))
            << reply.status << " HTTP/" << version << " keep-alive " << keep_alive;
      }
}

// Each reply here must get nullopt. The cases are reserved headers in either case, a name repeated
// with different case, a value with leading or trailing blanks, a value over 60,000 bytes,
// bodiless and out-of-range statuses, and 299, which has no standard reason.
TEST(ResponseHead, LeavesToBeastWhatItWouldChange) {
  const HttpResponse replies[] = {
      HttpResponse{.status = 200, .headers = {{"Connection", "close"}}},
      HttpResponse{.status = 200, .headers = {{"content-length", "3"}}, .body = "abc"},
      HttpResponse{.status = 200, .headers = {{"Transfer-Encoding", "chunked"}}},
      HttpResponse{.status = 200, .headers = {{"a", "1"}, {"b", "2"}, {"A", "3"}}},  // grouped by Beast
      HttpResponse{.status = 200, .headers = {{"a", " padded"}}},                    // trimmed by Beast
      HttpResponse{.status = 200, .headers = {{"a", "x\t"}}},
      HttpResponse{.status = 200, .headers = {{"a", std::string(65'600, 'v')}}},     // refused by Beast
      HttpResponse{.status = 204},
      HttpResponse{.status = 304},
      HttpResponse{.status = 101},
      HttpResponse{.status = 299},  // no standard reason
      HttpResponse{.status = 1000},
  };
  // Only HTTP/1.1 with keep-alive is tried, since every refusal depends on the status and headers
  // alone.
  for (const auto& reply : replies) EXPECT_FALSE(response_head(reply, 11, true)) << reply.status;
}

}  // namespace
}  // namespace zembrit::webapp
