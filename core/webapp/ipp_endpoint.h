#pragma once
// The IPP endpoint of the HTTP service, route POST "/printers/:printer_name": the body is one
// IPP request for the shared printer or preset of that name, the reply body its encoded answer.
// The reply is always 200; a body that is too short or does not parse gets an empty body, a
// request for a name no shared printer has client-error-not-found.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "webapp/http_message.h"

namespace zembrit::webapp {

struct WebappDeps;

// IPP clients (CUPS, ipptool, phones) send no Origin; a request that does is a web page's, made
// through the user's browser, and may neither print nor read the jobs: 403 with
// kWebPageRefusal, before the body is read. nullopt for any other head.
inline constexpr std::string_view kWebPageRefusal = "IPP requests from web pages are not accepted";
std::optional<HttpResponse> refuse_web_page(const HttpRequest& head);
// A printer name that does not decode to UTF-8: 400 with a text beginning "Invalid URL: ".
std::optional<HttpResponse> refuse_printer_name(const HttpRequest& head);
// Both checks of the IPP route's head, in this order.
std::optional<HttpResponse> refuse_ipp_head(const HttpRequest& head);

// request.params["printer_name"] names the shared printer (already percent-decoded). The deps
// outlive the call.
boost::asio::awaitable<HttpResponse> handle_ipp_request(const WebappDeps& deps, HttpRequest request);

// Who sent an IPP request.
struct IppPeer {
  std::string address;
  // Served as this machine's own (HttpRequest::peer_is_loopback).
  bool loopback = false;
  // Reserves the answer's room of the replies' memory (HttpRequest::reserve_reply); absent: no
  // bound.
  std::function<bool(std::size_t bytes)> reserve_reply{};
};

// An encoded answer: `body`, and when the answer is long, the stream of its further parts.
struct IppReply {
  std::string body;
  std::shared_ptr<BodyStream> rest;
};

// Checks and parses the bytes, waits for the peer address's turn among its IPP requests (peers
// on the network: one at a time per address; this machine's own clients have no line), finds the
// service by exact name and answers the request. A long Get-Jobs answer comes in parts, the turn
// held until its last part has been sent. An empty body when the request was not served.
boost::asio::awaitable<IppReply> serve_ipp(const WebappDeps& deps, std::string printer_name,
                                           std::string request, IppPeer peer);

}  // namespace zembrit::webapp
