#pragma once
// The route handlers of the HTTP service (the IPP endpoint's is in its own files). Each takes
// the plain request and the deps it uses, and answers a plain reply; the service adds CORS,
// logging and the routing's own replies. Handlers that wait take the deps by reference: the
// routes hold them while the service runs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "webapp/http_message.h"
#include "webapp/deps.h"
#include "webapp/service.h"

namespace zembrit::webapp {

// The JSON array of the registry's printers (idle first, then by name), written again only when
// the printers map has been written since: the text is always that of the map as it is now.
class PrinterListCache {
 public:
  std::shared_ptr<const std::string> json(const PrinterRegistry& registry);

 private:
  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<const std::string> json_;
};

// GET "/api", "/api/hello", "/api/printers", "/api/presets", "/api/presets_and_printers".
HttpResponse index();
HttpResponse hello();
HttpResponse printers(const PrinterRegistry& registry, PrinterListCache& cache);
HttpResponse presets(const database::Database& db);
HttpResponse presets_and_printers(const WebappDeps& deps, PrinterListCache& cache);

// POST "/api/print": a print job in its JSON form.
boost::asio::awaitable<HttpResponse> print(const WebappDeps& deps, HttpRequest request);
// The 415 refusal of a request to "/api/print" whose content type is not JSON.
std::optional<HttpResponse> check_json_content_type(const HttpRequest& head);
// True for "application/json" and "application/<anything>+json", parameters allowed.
bool is_json_media_type(std::string_view content_type);

// GET "/oauth/callback?token=...&state=...": refused (403) unless it answers a pending sign-in.
boost::asio::awaitable<HttpResponse> oauth_callback(const app_state::SignInDeps& sign_in,
                                                    HttpRequest request,
                                                    std::chrono::milliseconds send_timeout);

// POST "/test": the request bridge.
boost::asio::awaitable<HttpResponse> test_bridge(const WebappDeps& deps,
                                                 HttpRequest request,
                                                 std::chrono::milliseconds timeout);

}  // namespace zembrit::webapp
