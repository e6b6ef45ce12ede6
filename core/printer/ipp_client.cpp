#include "printer/ipp_client.h"

#include <cups/cups.h>
#include <cups/http.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/channel.h"
#include "ipp/codec.h"

namespace zembrit::printer {
namespace {

using SteadyClock = std::chrono::steady_clock;

// An answer larger than this is not a printer's answer to one of our requests.
constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;
// How often a blocked libcups call checks the deadline.
constexpr double kPollSeconds = 0.1;

// AddrList and Connection release the resolver list and the connection on every early return of
// exchange.
struct AddrList {
  http_addrlist_t* list = nullptr;
  ~AddrList() { httpAddrFreeList(list); }
};

struct Connection {
  http_t* http = nullptr;
  ~Connection() {
    if (http) httpClose(http);
  }
};

// Compares only the IP address, never the port, and only within one family, so IPv4 never matches
// an IPv6 form of the same address.
bool same_address(const sockaddr* a, const http_addr_t& b) {
  if (a->sa_family == AF_INET && b.addr.sa_family == AF_INET)
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr, &b.ipv4.sin_addr,
                       sizeof(in_addr)) == 0;
  if (a->sa_family == AF_INET6 && b.addr.sa_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, &b.ipv6.sin6_addr,
                       sizeof(in6_addr)) == 0;
  return false;
}

bool is_own_address(const http_addr_t& address) {
  // Loopback and the any-address count as this machine outright; when the interface list cannot be
  // read, the address counts as foreign.
  if (httpAddrLocalhost(&address) || httpAddrAny(&address)) return true;
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) return false;
  bool found = false;
  for (ifaddrs* i = interfaces; i && !found; i = i->ifa_next)
    if (i->ifa_addr && same_address(i->ifa_addr, address)) found = true;
  freeifaddrs(interfaces);
  return found;
}

// libcups' text of the last failure on this thread (it may have none).
std::string last_error() {
  const char* text = cupsLastErrorString();
  if (text && *text) return text;
  // Falls back to errno's text and then to a fixed text, so the message is never empty.
  return errno ? std::strerror(errno) : "unknown error";
}

int milliseconds_left(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  // Clamped at 0, so a deadline already passed never yields a negative connect timeout.
  return left > 0 ? static_cast<int>(left) : 0;
}

// libcups asks this whenever a wait passes kPollSeconds without data: go on until the deadline.
int before_deadline(http_t*, void* data) {
  // Returning 0 makes libcups stop waiting, so the blocked call fails once the deadline passes.
  return SteadyClock::now() < *static_cast<const SteadyClock::time_point*>(data) ? 1 : 0;
}

struct Target {
  std::string uri;
  std::string host;
  int port;
  std::string resource;
};

Result<ipp::Message> exchange(const Target& target, const std::vector<std::uint8_t>& body,
                              IppSendOptions options, SteadyClock::time_point deadline) {
  // The resolving check costs a lookup, done only when own_port is set and the ports match.
  if (options.own_port != 0 && target.port == options.own_port && is_local_host(target.host, target.port))
    return failf("Refusing to send an IPP request to this program's own service at {}", target.uri);

  const std::string port_text = std::to_string(target.port);
  AddrList addresses{httpAddrGetList(target.host.c_str(), AF_UNSPEC, port_text.c_str())};
  if (!addresses.list) return failf("Failed to resolve {}: {}", target.host, last_error());
  Connection connection{httpConnect2(target.host.c_str(), target.port, addresses.list, AF_UNSPEC,
                                     HTTP_ENCRYPTION_IF_REQUESTED, 1, milliseconds_left(deadline), nullptr)};
  http_t* http = connection.http;
  if (!http) return failf("Failed to connect to {}:{}: {}", target.host, target.port, last_error());
  // The callback points at the deadline parameter, which outlives connection, so the pointer is
  // valid for every call on http.
  httpSetTimeout(http, kPollSeconds, before_deadline, &deadline);

  httpClearFields(http);
  httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
  httpSetLength(http, body.size());
  if (httpPost(http, target.resource.c_str()) != 0)
    return failf("Failed to send the IPP request to {}: {}", target.uri, last_error());
  std::size_t sent = 0;
  while (sent < body.size()) {
    // httpWrite2 may accept only part of the buffer, so writing loops until every byte is sent.
    ssize_t n = httpWrite2(http, reinterpret_cast<const char*>(body.data()) + sent, body.size() - sent);
    if (n <= 0) return failf("Failed to send the IPP request to {}: {}", target.uri, last_error());
    sent += static_cast<std::size_t>(n);
  }
  http_status_t status;
  // Interim Continue statuses are skipped until the final status arrives.
  while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
  }
  if (status != HTTP_STATUS_OK) {
    if (status == HTTP_STATUS_ERROR) return failf("No answer from {}: {}", target.uri, last_error());
    return failf("{} answered HTTP {}", target.uri, static_cast<int>(status));
  }
  std::vector<std::uint8_t> answer;
  char buffer[16 * 1024];
  while (true) {
    ssize_t n = httpRead2(http, buffer, sizeof buffer);
    if (n < 0) return failf("Failed to read the answer of {}: {}", target.uri, last_error());
    if (n == 0) break;
    // The check comes before appending, so an answer of exactly kMaxAnswerBytes is still accepted.
    if (answer.size() + static_cast<std::size_t>(n) > kMaxAnswerBytes)
      return failf("The answer of {} is larger than {} bytes", target.uri, kMaxAnswerBytes);
    answer.insert(answer.end(), buffer, buffer + n);
  }
  auto parsed = ipp::decode(answer);
  if (!parsed) return std::unexpected(parsed.error().context(fmt::format("Failed to parse the answer of {}: ", target.uri)));
  return parsed;
}

Error timed_out(const std::string& uri, std::chrono::milliseconds timeout) {
  return Error(fmt::format("No answer from {} within {} ms", uri, timeout.count()));
}

}  // namespace

IppClient::IppClient(std::string uri, std::string host, int port, std::string resource)
    : uri_(std::move(uri)), host_(std::move(host)), port_(port), resource_(std::move(resource)) {}

Result<std::shared_ptr<IppClient>> IppClient::create(const std::string& uri) {
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  http_uri_status_t status = httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user,
                                             sizeof user, host, sizeof host, &port, resource, sizeof resource);
  if (status < HTTP_URI_STATUS_OK) return failf("Invalid printer URI {}: {}", uri, httpURIStatusString(status));
  if (std::strcmp(scheme, "ipp") != 0) return failf("Invalid printer URI {}: not an ipp address", uri);
  if (host[0] == '\0') return failf("Invalid printer URI {}: no host", uri);
  return std::shared_ptr<IppClient>(new IppClient(uri, host, port > 0 ? port : 631, resource[0] ? resource : "/"));
}

boost::asio::awaitable<Result<ipp::Message>> IppClient::send(ipp::Message request, IppSendOptions options) const {
  using namespace boost::asio::experimental::awaitable_operators;
  auto body = ipp::encode(request);
  if (!body) co_return std::unexpected(body.error().context("Failed to encode the IPP request: "));

  // The blocking exchange gets a thread of its own; it ends by itself shortly after the deadline,
  // and a result nobody waits for any more is dropped with the channel.
  const auto deadline = SteadyClock::now() + options.timeout;
  // Capacity 1 lets the thread's single try_send complete without waiting, even when nobody
  // receives any more.
  auto [tx, rx] = async::channel<Result<ipp::Message>>(1);
  // The thread owns its copy of the target and the moved body, so it needs nothing of the client
  // or coroutine after detaching.
  std::thread([tx = std::move(tx), target = Target{uri_, host_, port_, resource_}, body = std::move(*body),
               options, deadline]() mutable {
    Result<ipp::Message> answer = fail("IPP exchange failed");
    try {
      answer = exchange(target, body, options, deadline);
    } catch (const std::exception& e) {
      answer = failf("IPP exchange with {} failed: {}", target.uri, e.what());
    }
    // Whatever failed once the time was up failed because of it.
    if (!answer && SteadyClock::now() >= deadline) answer = std::unexpected(timed_out(target.uri, options.timeout));
    (void)tx.try_send(std::move(answer));
  }).detach();

  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, options.timeout);
  auto receive = rx.receive();
  // The || operator yields a variant, index 0 for the received answer and 1 for the timer; the
  // slower operation is cancelled.
  auto outcome = co_await (std::move(receive) || timer.async_wait(boost::asio::use_awaitable));
  if (outcome.index() == 0) {
    auto& answer = std::get<0>(outcome);
    // An exchange error passes through unchanged; only an empty receive becomes the generic
    // no-answer error.
    if (answer) co_return std::move(*answer);
    co_return failf("No answer from {}", uri_);
  }
  // The timer won; the detached thread may still be running, and its result is not awaited.
  co_return std::unexpected(timed_out(uri_, options.timeout));
}

bool is_local_host(const std::string& host, int port) {
  const std::string port_text = std::to_string(port);
  AddrList addresses{httpAddrGetList(host.c_str(), AF_UNSPEC, port_text.c_str())};
  // One resolved address of this machine is enough; a failed lookup leaves the list empty and
  // gives false.
  for (http_addrlist_t* a = addresses.list; a; a = a->next)
    if (is_own_address(a->addr)) return true;
  return false;
}

}  // namespace zembrit::printer
