/*
 * Matches request heads against a flat list of routes and builds the replies that routing itself
 * makes. Router::mount copies inner routes into the outer list with rewritten paths and prefixes.
 * match walks that list, comparing path segments and then the method. dispatch and refuse turn the
 * resulting RouteMatch into a reply, and dispatch strips the mount prefix before the handler runs.
 * Replies from dispatch, refuse and routing_reply all pass through with_cors, and RequestLog
 * records events for routes marked logged. A RouteMatch points into routes_, so routes must not be
 * added while a match is still in use.
 */
#include "webapp/router.h"

#include <chrono>

#include "log/log.h"
#include "types/url.h"
#include "webapp/log_target.h"

namespace zembrit::webapp {
namespace {

// Room for a reply's own headers and the CORS ones, so that adding them seldom reallocates.
constexpr std::size_t kUsualHeaders = 5;

// Sent on every reply so that caches know the reply may differ by these request headers.
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Takes the next segment off `path` (which starts after a "/"); false at the end.
bool next_segment(std::string_view& rest, std::string_view& segment, bool& done) {
  // Once the last segment is taken, `done` stops further calls, and an empty remainder still
  // yields one empty segment first, so "api/" splits into "api" and "".
  if (done) return false;
  auto slash = rest.find('/');
  segment = rest.substr(0, slash);
  if (slash == std::string_view::npos) done = true;
  else rest.remove_prefix(slash + 1);
  return true;
}

// Segment by segment; a ":name" segment takes any non-empty segment, percent-decoded.
bool path_matches(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string>& params) {
  // Only paths starting with "/" can match, and substr(1) assumes the pattern starts with "/" too.
  if (pattern.empty() || path.empty() || path.front() != '/') return false;
  std::string_view want_rest = pattern.substr(1), have_rest = path.substr(1);
  std::string_view want, have;
  bool want_done = false, have_done = false;
  std::map<std::string, std::string> found;
  // Each pattern segment must pair with a path segment, and the check after the loop rejects
  // leftover path segments. For example, "/printers/:printer_name" against "/printers/a/b" pairs
  // "printers" and "a", then finds "b" left over and fails.
  while (next_segment(want_rest, want, want_done)) {
    if (!next_segment(have_rest, have, have_done)) return false;
    if (!want.empty() && want.front() == ':') {
      // An empty segment never fills a parameter, so "/printers/" does not match.
      if (have.empty()) return false;
      // Decoding happens after splitting, so "%2F" stays inside one segment: "Front%20Desk%2F2"
      // gives "Front Desk/2".
      found.emplace(std::string(want.substr(1)), url::percent_decode(have));
    } else if (want != have) {
      return false;
    }
  }
  if (next_segment(have_rest, have, have_done)) return false;
  // The caller's map is written only on a full match, so a failed candidate leaves it as it was.
  params = std::move(found);
  return true;
}

std::string version_text(unsigned version) {
  // Any version number other than 10 is shown as HTTP/1.1.
  return version == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

// The request logging of a route: one "request" span per event, since spans are per thread and
// a handler may resume on another thread.
class RequestLog {
 public:
  // Whether to log is decided once here: a null route, a route not marked logged, or Error
  // disabled for the target makes every later call do nothing.
  RequestLog(const Route* route, const HttpRequest& request)
      : on_(route && route->logged && log::enabled(log::Level::Error, kTarget)) {
    if (!on_) return;
    // The target without its query, which may carry a secret (a token, a signature).
    fields_ = {{"method", request.method},
               {"uri", request.path},
               {"version", version_text(request.version)}};
    started_ = std::chrono::steady_clock::now();
    emit(log::Level::Debug, "started processing request", {});
  }

  // Latency is the whole milliseconds since construction, truncated. A status from 500 to 599 adds
  // an Error event; for example, 503 gives "Status code: 503 Service Unavailable".
  void finished(std::uint16_t status) {
    if (!on_) return;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started_)
                       .count();
    std::string latency = fmt::format("{} ms", elapsed);
    emit(log::Level::Debug, "finished processing request",
         {{"latency", latency}, {"status", std::to_string(status)}});
    if (status >= 500 && status <= 599) {
      std::string classification = fmt::format("Status code: {} {}", status, status_reason(status));
      emit(log::Level::Error, "response failed",
           {{"classification", classification}, {"latency", latency}});
    }
  }

 private:
  // Each event opens its own span carrying method, uri and version and closes it on return, so the
  // request context goes with the event on whichever thread emits it.
  void emit(log::Level level, std::string_view message, std::vector<log::Field> fields) {
    if (!log::enabled(level, kTarget)) return;
    log::Span span{"request", fields_};
    log::event(level, kTarget, std::move(fields), "{}", message);
  }

  bool on_;
  std::vector<log::Field> fields_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

void Router::add(Route route) { routes_.push_back(std::move(route)); }

void Router::mount(std::string_view prefix, Router inner) {
  for (auto& route : inner.routes_) {
    // mount_prefix is prepended, so nested mounts build up: a route mounted under "/b" whose
    // router is then mounted under "/a" ends with mount_prefix "/a/b".
    route.path = route.path == "/" ? std::string(prefix) : std::string(prefix) + route.path;
    route.mount_prefix = std::string(prefix) + route.mount_prefix;
    routes_.push_back(std::move(route));
  }
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  RouteMatch result;
  // Preflight is chosen before any path lookup, so OPTIONS is answered 200 on every path,
  // including unknown ones.
  if (method == "OPTIONS") {
    result.kind = RouteMatch::Kind::Preflight;
    return result;
  }
  const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  std::vector<std::string> allowed;
  // Routes are tried in the order they were added, and the first whose path and method both match
  // wins. Routes that match only the path add their method to the allow list, with GET also adding
  // HEAD. For example, DELETE "/api" collects "GET,HEAD", while a path that no route matches stays
  // NotFound.
  for (const auto& route : routes_) {
    std::map<std::string, std::string> params;
    if (!path_matches(route.path, path, params)) continue;
    if (route.method == wanted) {
      result.kind = RouteMatch::Kind::Route;
      result.route = &route;
      result.params = std::move(params);
      return result;
    }
    allowed.push_back(route.method);
    if (route.method == "GET") allowed.push_back("HEAD");
  }
  if (allowed.empty()) return result;
  result.kind = RouteMatch::Kind::MethodNotAllowed;
  for (const auto& m : allowed) {
    if (!result.allow.empty()) result.allow += ',';
    result.allow += m;
  }
  return result;
}

boost::asio::awaitable<HttpResponse> Router::dispatch(const RouteMatch& match,
                                                      HttpRequest request) const {
  // Matches that are not routes get the routing's own reply and are never logged.
  if (match.kind != RouteMatch::Kind::Route) co_return routing_reply(match);
  const Route& route = *match.route;
  RequestLog requests(&route, request);
  request.params = match.params;
  // The path is stripped only when it still begins with the prefix. Stripping "/api" from "/api"
  // leaves "", which becomes "/" so the handler gets a rooted path.
  if (!route.mount_prefix.empty() && request.path.starts_with(route.mount_prefix)) {
    request.path.erase(0, route.mount_prefix.size());
    if (request.path.empty()) request.path = "/";
  }
  HttpResponse reply = co_await route.handler(std::move(request));
  requests.finished(reply.status);
  co_return with_cors(std::move(reply));
}

HttpResponse Router::refuse(const RouteMatch& match, const HttpRequest& head,
                            HttpResponse reply) const {
  // A refusal logs its started and finished events back to back, so the latency covers only this
  // call.
  RequestLog requests(match.route, head);
  requests.finished(reply.status);
  return with_cors(std::move(reply));
}

HttpResponse Router::routing_reply(const RouteMatch& match) {
  switch (match.kind) {
    case RouteMatch::Kind::Preflight:
      return with_cors(status_reply(200), true);
    case RouteMatch::Kind::MethodNotAllowed: {
      HttpResponse reply = status_reply(405);
      reply.headers.emplace_back("allow", match.allow);
      return with_cors(std::move(reply));
    }
    case RouteMatch::Kind::NotFound:
    // Route falls through to 404 only when routing_reply is called directly on a route match.
    case RouteMatch::Kind::Route:
      break;
  }
  return with_cors(status_reply(404));
}

HttpResponse Router::with_cors(HttpResponse response, bool preflight) {
  // Headers are appended rather than replaced, so calling this twice on one reply repeats them.
  response.headers.emplace_back("access-control-allow-origin", "*");
  if (preflight) {
    response.headers.emplace_back("access-control-allow-methods", "*");
    response.headers.emplace_back("access-control-allow-headers", "*");
  }
  response.headers.emplace_back("vary", std::string(kVary));
  return response;
}

HttpResponse text_reply(std::uint16_t status, std::string_view content_type, std::string body) {
  HttpResponse reply;
  reply.status = status;
  reply.headers.reserve(kUsualHeaders);
  reply.headers.emplace_back("content-type", std::string(content_type));
  reply.body = std::move(body);
  return reply;
}

HttpResponse status_reply(std::uint16_t status) {
  HttpResponse reply;
  reply.status = status;
  reply.headers.reserve(kUsualHeaders);
  return reply;
}

std::string_view status_reason(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Codes not in the table give "", so a logged 599 reads "Status code: 599 " with a trailing
    // space.
    default: return "";
  }
}

}  // namespace zembrit::webapp
