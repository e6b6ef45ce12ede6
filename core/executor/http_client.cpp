#include "executor/http_client.h"

// The calls go through function pointers: curl's type-checking macros would take their names.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/duration.h"

#ifndef ZEMBRIT_CURL_SONAME
#define ZEMBRIT_CURL_SONAME "libcurl.so.4"
#endif

namespace zembrit::executor {
namespace {

// libcurl, opened (dlopen) and initialised on the first request: a start that sends none maps
// neither libcurl nor the libraries it pulls in (HTTP/2, SSH, LDAP, Kerberos, RTMP, ...).
#define ZEMBRIT_CURL_FUNCTIONS(X)                                                                   \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_cleanup) X(curl_easy_setopt) X(curl_easy_getinfo) \
  X(curl_easy_perform) X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all)

struct CurlLibrary {
#define ZEMBRIT_CURL_MEMBER(name) decltype(&::name) name = nullptr;
  ZEMBRIT_CURL_FUNCTIONS(ZEMBRIT_CURL_MEMBER)
#undef ZEMBRIT_CURL_MEMBER
  std::optional<std::string> error;
};

CurlLibrary load_curl() {
  CurlLibrary out;
  // Never closed: curl's global state lives as long as the process.
  void* handle = ::dlopen(ZEMBRIT_CURL_SONAME, RTLD_NOW | RTLD_GLOBAL);
  if (!handle) {
    const char* text = ::dlerror();
    out.error = fmt::format("the HTTP client library {} could not be loaded: {}", ZEMBRIT_CURL_SONAME,
                            text ? text : "dlopen failed");
    return out;
  }
#define ZEMBRIT_CURL_RESOLVE(name)                                                              \
  out.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                      \
  if (!out.name) {                                                                             \
    out.error = fmt::format("the HTTP client library {} has no function " #name, ZEMBRIT_CURL_SONAME); \
    return out;                                                                                \
  }
  ZEMBRIT_CURL_FUNCTIONS(ZEMBRIT_CURL_RESOLVE)
#undef ZEMBRIT_CURL_RESOLVE
  out.curl_global_init(CURL_GLOBAL_DEFAULT);
  return out;
}

const CurlLibrary& curl_library() {
  static const CurlLibrary library = load_curl();
  return library;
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
  curl_library().curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!is_success(status)) {
    transfer->refused_body = true;
    return 0;
  }
  transfer->body->append(data, size * count);
  return size * count;
}

}  // namespace

Result<HttpResponse> send_request(const HttpRequest& request, const HttpSettings& settings) {
  const CurlLibrary& lib = curl_library();
  if (lib.error) return failf("error sending request for url ({}): {}", request.url, *lib.error);
  std::unique_ptr<CURL, decltype(lib.curl_easy_cleanup)> curl(lib.curl_easy_init(), lib.curl_easy_cleanup);
  if (!curl) return failf("error sending request for url ({}): the HTTP client could not be created", request.url);
  std::unique_ptr<curl_slist, decltype(lib.curl_slist_free_all)> headers(nullptr, lib.curl_slist_free_all);
  for (const auto& line : request.headers) {
    curl_slist* appended = lib.curl_slist_append(headers.get(), line.c_str());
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
  lib.curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  lib.curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  lib.curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  lib.curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib.curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  lib.curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  lib.curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (request.follow_redirects) {
    lib.curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    lib.curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  if (headers) lib.curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET") {
    lib.curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    lib.curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    lib.curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    lib.curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  lib.curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  lib.curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = lib.curl_easy_perform(c);
  lib.curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (code == CURLE_WRITE_ERROR && transfer.refused_body) {
    response.body.clear();
    return response;
  }
  if (code != CURLE_OK) {
    std::string cause = error_text[0] ? error_text : lib.curl_easy_strerror(code);
    if (transfer.stalled) cause = fmt::format("nothing was received for {}", duration_text(settings.stall_timeout));
    if (transfer.overtime) cause = fmt::format("the transfer took longer than {}", duration_text(settings.total_timeout));
    return failf("error sending request for url ({}): {}", request.url, cause);
  }
  if (!is_success(response.status)) response.body.clear();
  return response;
}

}  // namespace zembrit::executor
