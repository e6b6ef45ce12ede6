#pragma once
// The engine's outgoing HTTP requests (document downloads, the cloud completion report): the
// client of http/client.h with the engine's limits.

#include <chrono>

#include "base/error.h"
#include "http/client.h"

namespace zembrit::executor {

struct HttpSettings {
  // Giving up on a server that does not accept the connection.
  std::chrono::milliseconds connect_timeout{10'000};
  // Giving up on a transfer that moved no byte for this long (waiting for the answer included).
  std::chrono::milliseconds stall_timeout{30'000};
  // Giving up on a transfer that has not finished this long after it began, however steadily
  // its bytes come.
  std::chrono::milliseconds total_timeout{600'000};
};

using HttpRequest = http::Request;
using HttpResponse = http::Response;
using http::is_success;

// Sends the request and waits for the answer (compressed bodies are decoded). A request that
// cannot be sent, or whose answer does not arrive in time, fails with "error sending request for
// url (URL): " and the cause.
inline Result<HttpResponse> send_request(HttpRequest request, const HttpSettings& settings) {
  request.decode_content = true;
  return http::send_request(request, {.connect = settings.connect_timeout,
                                      .stall = settings.stall_timeout,
                                      .total = settings.total_timeout});
}

}  // namespace zembrit::executor
