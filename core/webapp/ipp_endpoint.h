#pragma once
// The IPP endpoint of the HTTP service, route POST "/printers/:printer_name": the body is one
// IPP request for the shared printer or preset of that name, the reply body its encoded answer.
// The reply is always 200; a body that is too short, does not parse or names no shared printer
// gets an empty body.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "webapp/http_message.h"

namespace zembrit::webapp {

struct WebappDeps;

// request.params["printer_name"] names the shared printer (already percent-decoded). The deps
// outlive the call.
boost::asio::awaitable<HttpResponse> handle_ipp_request(const WebappDeps& deps, HttpRequest request);

// Checks and parses the bytes, finds the service by exact name and answers the request while
// holding the shared-printers lock. Empty when the request was not served. `peer_is_loopback`:
// the request is served as this machine's own (HttpRequest::peer_is_loopback: not a web page's).
boost::asio::awaitable<std::string> serve_ipp(const WebappDeps& deps, std::string printer_name,
                                              std::string request, bool peer_is_loopback);

}  // namespace zembrit::webapp
