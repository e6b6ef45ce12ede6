#include "updater/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace zembrit::updater {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const HttpClient::OnHead* on_head = nullptr;
  const HttpClient::OnChunk* on_chunk = nullptr;
  bool head_done = false;
  std::optional<Error> failure;  // set by a callback that stopped the transfer

  bool head() {
    if (head_done) return true;
    head_done = true;
    HttpHead h;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    h.status = static_cast<int>(status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      h.content_length = static_cast<std::uint64_t>(length);
    if (auto ok = (*on_head)(h); !ok) {
      failure = ok.error();
      return false;
    }
    return true;
  }
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->head()) return 0;
  if (auto ok = (*t->on_chunk)(std::string_view(data, n)); !ok) {
    t->failure = ok.error();
    return 0;
  }
  return n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpClientOptions default_update_client_options() {
  using namespace std::chrono_literals;
  HttpClientOptions o;
  o.user_agent = "Zembrit-Updater/1.0";
  o.check_limits.total = 30s;
  o.download_limits.connect = 30s;
  o.download_limits.stall = 30s;
  return o;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { global_init(); }

Result<> HttpClient::get(const std::string& url, const Headers& headers, const HttpLimits& limits,
                         const OnHead& on_head, const OnChunk& on_chunk) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(Error{"error building request: out of memory"});
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, &curl_slist_free_all);

  Transfer t;
  t.curl = curl.get();
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (!options_.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  if (limits.total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  if (limits.connect.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (limits.stall.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(limits.stall.count() / 1000)));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  if (t.failure) return std::unexpected(*t.failure);
  if (rc != CURLE_OK) {
    const std::string detail = error_text[0] ? error_text : curl_easy_strerror(rc);
    return std::unexpected(Error{fmt::format("error sending request for url ({}): {}", url, detail)});
  }
  if (!t.head()) return std::unexpected(*t.failure);
  return {};
}

}  // namespace zembrit::updater
