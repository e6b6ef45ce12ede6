// POST "/test": hands the whole request to the engine's request bridge and answers with the
// bridge's response.

#include <algorithm>

#include "async/channel.h"
#include "async/mutex.h"
#include "types/services.h"
#include "webapp/deadline.h"
#include "webapp/handlers.h"

namespace zembrit::webapp {
namespace {

constexpr std::string_view kBridgeOrigin = "http://127.0.0.1:8631";

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

// Header pairs grouped by name in order of first occurrence, names in lower case; a value with
// bytes outside visible ASCII (tab allowed) becomes empty.
HeaderList bridge_headers(const HeaderList& headers) {
  HeaderList out;
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) {
    auto key = lower(name);
    if (std::find(names.begin(), names.end(), key) == names.end()) names.push_back(key);
  }
  for (const auto& key : names)
    for (const auto& [name, value] : headers)
      if (lower(name) == key) out.emplace_back(key, visible_ascii(value) ? value : std::string());
  return out;
}

bool is_token_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool valid_header(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); }))
    return false;
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The reply for a response record; nullopt when it cannot be sent as HTTP (status outside
// 100..999, an invalid header).
std::optional<HttpResponse> reply_from(BridgeResponse response) {
  if (response.status < 100 || response.status > 999) return std::nullopt;
  HttpResponse reply;
  reply.status = response.status;
  for (auto& [name, value] : response.headers) {
    if (!valid_header(name, value)) return std::nullopt;
    // The reply's framing is ours: its length comes from the body.
    if (name == "content-length" || lower(name) == "transfer-encoding") continue;
    reply.headers.emplace_back(std::move(name), std::move(value));
  }
  reply.body.assign(response.body.begin(), response.body.end());
  return reply;
}

// Lock the request sender, send, wait for the next response record. The caller bounds all of it.
boost::asio::awaitable<std::optional<BridgeResponse>> exchange(const WebappDeps& deps,
                                                                BridgeRequest record) {
  auto sender = co_await deps.bridge_requests->lock();
  auto sent = co_await sender->send(std::move(record));
  if (!sent) co_return std::nullopt;
  auto receiver = co_await deps.bridge_responses->lock();
  auto response = co_await receiver->receive();
  co_return response;
}

}  // namespace

boost::asio::awaitable<HttpResponse> test_bridge(const WebappDeps& deps,
                                                 HttpRequest request,
                                                 std::chrono::milliseconds timeout) {
  BridgeRequest record;
  record.method = request.method;
  record.url = std::string(kBridgeOrigin) + request.target;
  record.headers = bridge_headers(request.headers);
  record.body.assign(request.body.begin(), request.body.end());

  // The whole exchange, the wait for the lock and for room in the channel included, is bounded:
  // nothing in the program takes records off the request channel.
  auto answered = co_await within(timeout, exchange(deps, std::move(record)));
  if (!answered) co_return status_reply(408);
  if (!*answered) co_return status_reply(500);
  auto reply = reply_from(std::move(**answered));
  if (!reply) co_return status_reply(500);
  co_return std::move(*reply);
}

}  // namespace zembrit::webapp
