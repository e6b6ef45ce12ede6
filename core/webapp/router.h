#pragma once
// The HTTP service's routing table: exact, case-sensitive paths with ":name" segments, routers
// mounted under a prefix, and the replies the routing itself makes (404, 405 with "allow",
// OPTIONS, HEAD through GET), with the open CORS headers on every reply.
//
//   Router api;
//   api.add({.method = "GET", .path = "/hello", .handler = hello});
//   Router root;
//   root.mount("/api", std::move(api));             // "/" becomes "/api", "/hello" "/api/hello"
//   auto match = root.match(head);                  // head: method, path, headers (no body yet)
//   HttpResponse reply = co_await root.dispatch(match, std::move(request));
//
// The listener reads the head, matches it, reads the body within the route's limit and then
// dispatches; the router knows nothing of sockets.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.h"
#include "async/in_flight.h"
#include "webapp/http_message.h"

namespace zembrit::webapp {

// Request bodies the service reads are at most this long.
inline constexpr std::size_t kRequestBodyLimit = 2'097'152;
inline constexpr std::string_view kBodyLimitText =
    "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

using Handler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

struct Route {
  std::string method;  // "GET" routes answer HEAD as well
  std::string path;    // "/api/printers", "/printers/:printer_name"
  Handler handler;
  // Longer bodies are answered 413 (kBodyLimitText) before the handler runs.
  std::size_t body_limit = kRequestBodyLimit;
  // Looks at the head before the body is read; a reply refuses the request there.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> check_head;
  // The reply when the body cannot be read (the parser's reason); 400 with
  // "Failed to buffer the request body: " and the reason when absent.
  std::function<HttpResponse(std::string_view reason)> body_error;
  // Request logging ("request" span, started/finished/failed events).
  bool logged = false;
  // Requests that Quit answers: each takes a ticket of `tickets` once its head has been matched
  // (HttpRequest::ticket), which goes with its reply until that has been written (the handler
  // moves it into its reply's held_until_sent, or lets it go where Quit need not wait); a body
  // still arriving when `quit` is cancelled is no longer waited for: the request is answered
  // `at_quit` and its connection closed.
  struct Answered {
    async::InFlight tickets;
    async::CancellationToken quit;
    std::function<HttpResponse()> at_quit;
  };
  std::shared_ptr<const Answered> answered;
  // Removed from the request's path before the handler sees it (set by mount).
  std::string mount_prefix;
};

// What the router makes of a request head.
struct RouteMatch {
  enum class Kind { Route, Preflight, NotFound, MethodNotAllowed };
  Kind kind = Kind::NotFound;
  const Route* route = nullptr;  // Kind::Route
  std::map<std::string, std::string> params{};  // ":name" segments, percent-decoded
  std::string allow{};  // Kind::MethodNotAllowed: "GET,HEAD", "POST", ...
};

class Router {
 public:
  void add(Route route);
  // Takes every route of `inner` under `prefix`: "/" becomes the prefix itself (not prefix + "/"),
  // any other path is appended to it.
  void mount(std::string_view prefix, Router inner);

  RouteMatch match(std::string_view method, std::string_view path) const;

  // The reply to a matched request whose body has been read: the handler's reply (Kind::Route) or
  // the routing's own, with the CORS headers added; logged when the route asks for it.
  boost::asio::awaitable<HttpResponse> dispatch(const RouteMatch& match, HttpRequest request) const;

  // The routing's own reply for a match that reaches no handler, or a refusal, with CORS headers.
  static HttpResponse routing_reply(const RouteMatch& match);
  static HttpResponse with_cors(HttpResponse response, bool preflight = false);

  // The reply to a request the router refuses before its handler (head check, body limit, body
  // error), with CORS headers; logged like the route's own replies.
  HttpResponse refuse(const RouteMatch& match, const HttpRequest& head, HttpResponse reply) const;

 private:
  std::vector<Route> routes_;
};

// A reply with a body and its content type.
HttpResponse text_reply(std::uint16_t status, std::string_view content_type, std::string body);
// A bare status: empty body, no content type.
HttpResponse status_reply(std::uint16_t status);
// "OK", "Not Found", ... ("" for codes without a standard reason).
std::string_view status_reason(unsigned status);

}  // namespace zembrit::webapp
