#pragma once
// The updater's HTTP client on libcurl: settings shared by every request (user agent, limits);
// each request runs on the calling thread with its own transfer, so one client serves several
// worker threads. TLS peers are verified against the system's CA store (libcurl's default).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zembrit::updater {

struct HttpLimits {
  // The whole request, connect to last body byte; 0: none.
  std::chrono::milliseconds total{0};
  std::chrono::milliseconds connect{0};
  // Fails when no body byte arrived for this long; 0: never.
  std::chrono::milliseconds stall{0};
};

struct HttpClientOptions {
  std::string user_agent;
  HttpLimits check_limits;     // manifest requests
  HttpLimits download_limits;  // downloads: no total limit, a connect and a stall limit
};

// The options of the update client: "Zembrit-Updater/1.0"; checks 30 s in all; downloads 30 s to
// connect and 30 s without progress.
HttpClientOptions default_update_client_options();

struct HttpHead {
  int status = 0;
  std::optional<std::uint64_t> content_length;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options);

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Called once before the first body byte (or at the end of an empty body); an error stops the
  // transfer and becomes the result.
  using OnHead = std::function<Result<>(const HttpHead&)>;
  using OnChunk = std::function<Result<>(std::string_view)>;

  // GET with the body streamed to `on_chunk`. Transport failures give libcurl's text.
  Result<> get(const std::string& url, const Headers& headers, const HttpLimits& limits,
               const OnHead& on_head, const OnChunk& on_chunk) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace zembrit::updater
