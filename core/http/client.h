#pragma once
// Outgoing HTTP requests over libcurl: one transfer per request on the calling thread, TLS peers
// verified against the system's CA store, every wait bounded by the caller's limits. An answer
// is either taken whole (send_request) or handed over as it arrives (stream_request).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zembrit::http {

// Each limit 0: none.
struct Limits {
  // Giving up on a server that does not accept the connection.
  std::chrono::milliseconds connect{0};
  // Giving up on a transfer that moved no byte (either way) for this long, waiting for the
  // answer included.
  std::chrono::milliseconds stall{0};
  // Giving up on a transfer that has not finished this long after it began, however steadily
  // its bytes come.
  std::chrono::milliseconds total{0};
};

struct Request {
  std::string method = "GET";
  std::string url;
  // "Name: value" lines.
  std::vector<std::string> headers;
  std::string body;
  bool follow_redirects = false;
  // Sent as the User-Agent unless a header line names one; none when empty.
  std::string user_agent;
  // Offers the encodings libcurl can decode and hands over the decoded body.
  bool decode_content = false;
  // Refuses, at each connect (redirects included), an address of this machine or a link-local
  // one (http/address_rule.h): the name is checked as it resolves for this very connection.
  bool public_addresses_only = false;
  // Speaks only https, redirects included: a plain http:// address or a redirect to one fails
  // the request ("only https:// addresses are followed").
  bool https_only = false;
  // A PEM file of the certificate authorities to trust instead of the system's (tests' own CA).
  std::string ca_file;
};

struct Response {
  long status = 0;
  // Only read for a status from 200 to 299.
  std::string body;
};

struct Head {
  int status = 0;
  std::optional<std::uint64_t> content_length;
};

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// Sends the request and waits for the whole answer. The body of an answer other than 2xx is not
// downloaded: the transfer ends at its first byte. A request that cannot be sent, or whose answer
// does not arrive within the limits, fails with "error sending request for url (URL): " and the
// cause (for a refused address: "the address A is this machine's own or link-local").
Result<Response> send_request(const Request& request, const Limits& limits);

// Called once before the first body byte (or at the end of an empty body); an error stops the
// transfer and becomes the result.
using OnHead = std::function<Result<>(const Head&)>;
using OnChunk = std::function<Result<>(std::string_view)>;
// Sends the request and hands the answer's head, then each piece of its body, to the callbacks.
// Transport failures as for send_request.
Result<> stream_request(const Request& request, const Limits& limits, const OnHead& on_head,
                        const OnChunk& on_chunk);

}  // namespace zembrit::http
