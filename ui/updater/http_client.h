#pragma once
// The updater's HTTP client: settings shared by every request (user agent, limits) over the
// client of http/client.h; each request runs on the calling thread with its own transfer, so one
// client serves several worker threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/client.h"

namespace zembrit::updater {

// The whole request (connect to last body byte), connecting, and time without a byte; 0: none.
using HttpLimits = http::Limits;

struct HttpClientOptions {
  std::string user_agent;
  HttpLimits check_limits;     // manifest requests
  HttpLimits download_limits;  // downloads: no total limit, a connect and a stall limit
  // Update traffic decides what gets installed: it speaks only https, redirects included.
  bool https_only = true;
  // Certificate authorities trusted instead of the system's (tests' own CA); empty: the system's.
  std::string ca_file;
};

// The options of the update client: "Zembrit-Updater/1.0"; checks 30 s in all; downloads 30 s to
// connect and 30 s without progress.
HttpClientOptions default_update_client_options();

using HttpHead = http::Head;

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Called once before the first body byte (or at the end of an empty body); an error stops the
  // transfer and becomes the result.
  using OnHead = http::OnHead;
  using OnChunk = http::OnChunk;

  // GET with the body streamed to `on_chunk`, redirects followed. Transport failures as
  // http::stream_request gives them.
  Result<> get(const std::string& url, const Headers& headers, const HttpLimits& limits,
               const OnHead& on_head, const OnChunk& on_chunk) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace zembrit::updater
