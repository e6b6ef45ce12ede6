#include "http/client.h"

// The calls go through function pointers: curl's type-checking macros would take their names.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/duration.h"
#include "http/address_rule.h"

#ifndef ZEMBRIT_CURL_SONAME
#define ZEMBRIT_CURL_SONAME "libcurl.so.4"
#endif

namespace zembrit::http {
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

// Loaded once, thread-safely (a function-local static).
const CurlLibrary& curl_library() {
  static const CurlLibrary library = load_curl();
  return library;
}

struct Transfer {
  CURL* curl = nullptr;
  const OnHead* on_head = nullptr;
  const OnChunk* on_chunk = nullptr;
  bool head_done = false;
  // Set by a callback that stopped the transfer.
  std::optional<Error> failure;
  // Set by the head callback of send_request: the answer is not taken, and that is no failure.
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
  // The address a public-only transfer refused to connect to.
  std::optional<std::string> refused_address;

  bool head() {
    if (head_done) return true;
    head_done = true;
    Head h;
    long status = 0;
    curl_library().curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    h.status = static_cast<int>(status);
    curl_off_t length = -1;
    if (curl_library().curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      h.content_length = static_cast<std::uint64_t>(length);
    if (auto ok = (*on_head)(h); !ok) {
      failure = ok.error();
      return false;
    }
    return !refused_body;
  }
};

// Ends a transfer that has moved no byte (either way) for the stall limit, or that is still going
// at the overall limit (a server that sends a byte now and then never stalls).
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (transfer->total_timeout.count() > 0 && now - transfer->started >= transfer->total_timeout) {
    transfer->overtime = true;
    return 1;
  }
  if (down + up != transfer->moved) {
    transfer->moved = down + up;
    transfer->last_progress = now;
    return 0;
  }
  if (transfer->stall_timeout.count() > 0 && now - transfer->last_progress >= transfer->stall_timeout) {
    transfer->stalled = true;
    return 1;
  }
  return 0;
}

// Opens the socket of each connection a public-only transfer makes, after checking the address
// it is about to connect to: the address actually used, whatever the name resolved to before.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
  if (is_own_or_link_local(&address->addr)) {
    transfer->refused_address = address_text(&address->addr);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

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

Result<> perform(const Request& request, const Limits& limits, Transfer& transfer) {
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

  transfer.curl = curl.get();
  transfer.stall_timeout = limits.stall;
  transfer.total_timeout = limits.total;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  lib.curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  lib.curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  lib.curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  const char* protocols = request.https_only ? "https" : "http,https";
  lib.curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  lib.curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (!request.ca_file.empty()) lib.curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  if (limits.connect.count() > 0)
    lib.curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  lib.curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib.curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  lib.curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  if (request.decode_content) lib.curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  if (request.follow_redirects) {
    lib.curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    lib.curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  if (!request.user_agent.empty()) lib.curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (headers) lib.curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "GET") {
    lib.curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    lib.curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    lib.curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    lib.curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.public_addresses_only) {
    lib.curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    lib.curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &transfer);
  }
  lib.curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  lib.curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = lib.curl_easy_perform(c);
  if (transfer.failure) return std::unexpected(*transfer.failure);
  if (code == CURLE_WRITE_ERROR && transfer.refused_body) return {};
  if (code != CURLE_OK) {
    std::string cause = error_text[0] ? error_text : lib.curl_easy_strerror(code);
    if (transfer.stalled) cause = fmt::format("nothing was received for {}", duration_text(limits.stall));
    if (transfer.overtime) cause = fmt::format("the transfer took longer than {}", duration_text(limits.total));
    if (code == CURLE_UNSUPPORTED_PROTOCOL && request.https_only) cause = "only https:// addresses are followed";
    if (transfer.refused_address)
      cause = fmt::format("the address {} is this machine's own or link-local", *transfer.refused_address);
    return failf("error sending request for url ({}): {}", request.url, cause);
  }
  // An empty body: the head has not been seen yet.
  if (!transfer.head() && transfer.failure) return std::unexpected(*transfer.failure);
  return {};
}

}  // namespace

Result<Response> send_request(const Request& request, const Limits& limits) {
  Response response;
  Transfer transfer;
  const OnHead on_head = [&](const Head& head) -> Result<> {
    response.status = head.status;
    // Any other answer ends the transfer at its first body byte: an error page is never
    // downloaded.
    if (!is_success(head.status)) transfer.refused_body = true;
    return {};
  };
  const OnChunk on_chunk = [&](std::string_view chunk) -> Result<> {
    response.body.append(chunk);
    return {};
  };
  transfer.on_head = &on_head;
  transfer.on_chunk = &on_chunk;
  ZEMBRIT_TRY(perform(request, limits, transfer));
  if (!is_success(response.status)) response.body.clear();
  return response;
}

Result<> stream_request(const Request& request, const Limits& limits, const OnHead& on_head,
                        const OnChunk& on_chunk) {
  Transfer transfer;
  transfer.on_head = &on_head;
  transfer.on_chunk = &on_chunk;
  return perform(request, limits, transfer);
}

}  // namespace zembrit::http
