#pragma once
// Plain HTTP request and reply values: what route handlers see and return. The listener
// (Beast) converts to and from them, so handlers never include Beast.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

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
  // What the reply may take of the memory of replies when the handler starts (a longer reply is
  // refused 503 once made): a handler whose reply may be long makes no more of it than this.
  std::size_t reply_room = static_cast<std::size_t>(-1);
  // The route's ticket of the requests Quit answers (Route::answered), null for other routes.
  std::shared_ptr<const void> ticket{};
  // Values of ":name" segments of the matched route.
  std::map<std::string, std::string> params;

  // The first header of that name (case-insensitive), empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct HttpResponse {
  std::uint16_t status = 200;
  HeaderList headers{};
  std::string body{};
  // Let go once the reply has been written (or its connection has failed).
  std::shared_ptr<const void> held_until_sent{};
};

}  // namespace zembrit::webapp
