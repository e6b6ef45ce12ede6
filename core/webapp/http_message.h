#pragma once
// Plain HTTP request and reply values: what route handlers see and return. The listener
// (Beast) converts to and from them, so handlers never include Beast.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "types/services.h"

namespace zembrit::webapp {

struct HttpRequest {
  std::string method;  // upper case as received: "GET", "POST", ...
  std::string target;  // path and query as received
  std::string path;    // the target without its query
  std::string query;   // after "?", empty when none
  unsigned version = 11;  // HTTP/1.1 is 11, HTTP/1.0 is 10
  HeaderList headers;  // in arrival order, names as received
  std::string body;
  std::string peer_address;  // textual IP address of the client
  // Served as a client of this machine: from a loopback address and not on behalf of a web page.
  // A browser sends Origin with a web page's cross-site requests (IPP clients and the program's
  // own callers send none); such a request is served as a peer on the network is.
  bool peer_is_loopback = false;
  // Takes that many bytes of the replies' memory for this request's reply (at least what it
  // holds already) before the reply is made; false, and nothing taken, when they do not fit. A
  // handler whose reply is long (or streamed) reserves its room with it first; a reply that then
  // needs more than its room is refused 503. Absent outside the listener.
  std::function<bool(std::size_t bytes)> reserve_reply{};
  // The route's ticket of the requests Quit answers (Route::answered), null for other routes.
  std::shared_ptr<const void> ticket{};
  // Values of ":name" segments of the matched route.
  std::map<std::string, std::string> params;

  // The first header of that name (case-insensitive), empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// The rest of a reply's body, made while it is sent: the listener asks for the next piece once the
// one before has been written, so that a slow reader holds a piece or two (one may be made ahead),
// within the room the handler reserved for them. The body goes out chunked (HTTP/1.0: until the connection closes).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece into `out` (empty on entry, at most the reserved room); true while more
  // follow, false when `out` is the last. An error ends the reply unfinished: the connection is
  // closed, and the client sees a body cut short.
  virtual boost::asio::awaitable<Result<bool>> next(std::string& out) = 0;
};

struct HttpResponse {
  std::uint16_t status = 200;
  HeaderList headers{};
  std::string body{};
  // When set, the body goes on with the stream's pieces after `body`.
  std::shared_ptr<BodyStream> stream{};
  // Let go once the reply has been written (or its connection has failed).
  std::shared_ptr<const void> held_until_sent{};
};

}  // namespace zembrit::webapp
