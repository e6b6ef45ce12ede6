/*
 * Supplies the updater's default client options and turns each GET into an http::Request that
 * carries the client's shared settings, streamed by http::stream_request.
 */
#include "updater/http_client.h"

namespace zembrit::updater {

HttpClientOptions default_update_client_options() {
  using namespace std::chrono_literals;
  HttpClientOptions o;
  o.user_agent = "Zembrit-Updater/1.0";
  // Checks get a total limit only; downloads get connect and stall limits, so a slow but
  // progressing download is never cut off.
  o.check_limits.total = 30s;
  o.download_limits.connect = 30s;
  o.download_limits.stall = 30s;
  return o;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

Result<> HttpClient::get(const std::string& url, const Headers& headers, const HttpLimits& limits,
                         const OnHead& on_head, const OnChunk& on_chunk) const {
  http::Request request;
  request.url = url;
  // Each pair becomes one "Name: value" header line.
  for (const auto& [name, value] : headers) request.headers.push_back(name + ": " + value);
  request.follow_redirects = true;
  request.user_agent = options_.user_agent;
  request.https_only = options_.https_only;
  request.ca_file = options_.ca_file;
  return http::stream_request(request, limits, on_head, on_chunk);
}

}  // namespace zembrit::updater
