#include "executor/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/duration.h"

namespace zembrit::executor {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  std::string* body = nullptr;
  bool refused_body = false;
  // Stall detection: the bytes moved so far and when that number last changed.
  std::chrono::milliseconds stall_timeout{0};
  curl_off_t moved = -1;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  bool stalled = false;
  // The overall limit, counted from the start of the transfer.
  std::chrono::milliseconds total_timeout{0};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool overtime = false;
};

// Ends a transfer that has moved no byte (either way) for the stall timeout, or that is still
// going at the overall limit (a server that sends a byte now and then never stalls).
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (now - transfer->started >= transfer->total_timeout) {
    transfer->overtime = true;
    return 1;
  }
  if (down + up != transfer->moved) {
    transfer->moved = down + up;
    transfer->last_progress = now;
    return 0;
  }
  if (now - transfer->last_progress >= transfer->stall_timeout) {
    transfer->stalled = true;
    return 1;
  }
  return 0;
}

// Takes the body of a successful answer only; any other answer ends the transfer at its first
// body byte, so an error page is never downloaded.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success(status)) {
    transfer->refused_body = true;
    return 0;
  }
  transfer->body->append(data, size * count);
  return size * count;
}

}  // namespace

Result<HttpResponse> send_request(const HttpRequest& request, const HttpSettings& settings) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return failf("error sending request for url ({}): the HTTP client could not be created", request.url);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const auto& line : request.headers) {
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (!appended) return failf("error sending request for url ({}): out of memory", request.url);
    headers.release();
    headers.reset(appended);
  }

  HttpResponse response;
  Transfer transfer{curl.get(), &response.body};
  transfer.stall_timeout = settings.stall_timeout;
  transfer.total_timeout = settings.total_timeout;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (request.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (code == CURLE_WRITE_ERROR && transfer.refused_body) {
    response.body.clear();
    return response;
  }
  if (code != CURLE_OK) {
    std::string cause = error_text[0] ? error_text : curl_easy_strerror(code);
    if (transfer.stalled) cause = fmt::format("nothing was received for {}", duration_text(settings.stall_timeout));
    if (transfer.overtime) cause = fmt::format("the transfer took longer than {}", duration_text(settings.total_timeout));
    return failf("error sending request for url ({}): {}", request.url, cause);
  }
  if (!is_success(response.status)) response.body.clear();
  return response;
}

}  // namespace zembrit::executor
