#pragma once
// The engine's outgoing HTTP requests (document downloads, the cloud completion report) over
// libcurl: one connection per request, TLS peers verified, bounded waits.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // "Name: value" lines.
  std::vector<std::string> headers;
  std::string body;
  bool follow_redirects = false;
};

struct HttpResponse {
  long status = 0;
  // Only read for a status from 200 to 299.
  std::string body;
};

// Sends the request and waits for the answer. A request that cannot be sent, or whose answer
// does not arrive in time, fails with "error sending request for url (URL): " and the cause.
Result<HttpResponse> send_request(const HttpRequest& request, const HttpSettings& settings);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace zembrit::executor
