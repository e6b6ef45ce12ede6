#include "webapp/ipp_endpoint.h"

#include <optional>
#include <span>

#include "async/mutex.h"
#include "base/utf8.h"
#include "ipp/codec.h"
#include "log/log.h"
#include "types/url.h"
#include "webapp/ipp_server.h"
#include "webapp/log_target.h"
#include "webapp/deps.h"
#include "webapp/peer_turns.h"
#include "webapp/router.h"

namespace zembrit::webapp {
namespace {

// An IPP message header: version, operation-id and request-id.
constexpr std::size_t kMinRequestBytes = 8;

// The answer as bytes; an answer the encoder refuses (a value libcups cannot hold) becomes a
// bare internal-error answer rather than no answer.
std::string encode_answer(const ipp::Message& answer) {
  auto encoded = ipp::encode(answer);
  if (!encoded) {
    log::error(kIppTarget, "Failed to encode IPP response: {}", encoded.error());
    encoded = ipp::encode(ipp::Message::response(ipp::status::server_error_internal_error, answer.request_id));
  }
  if (!encoded) return {};
  return std::string(encoded->begin(), encoded->end());
}

ipp::Message not_found(const ipp::Message& request) {
  ipp::Message answer = ipp::Message::response(ipp::status::client_error_not_found, request.request_id);
  answer_in_version_of(request, answer);
  return answer;
}

}  // namespace

std::optional<HttpResponse> refuse_web_page(const HttpRequest& head) {
  if (!head.has_header("origin")) return std::nullopt;
  log::warn(kIppTarget, "Refused an IPP request from the web page {}", head.header("origin"));
  return text_reply(403, kPlainText, std::string(kWebPageRefusal));
}

std::optional<HttpResponse> refuse_printer_name(const HttpRequest& head) {
  constexpr std::string_view kPrefix = "/printers/";
  if (!std::string_view(head.path).starts_with(kPrefix)) return std::nullopt;
  const std::string_view segment = std::string_view(head.path).substr(kPrefix.size());
  if (utf8::valid(url::percent_decode(segment))) return std::nullopt;
  // The segment as sent, its bytes outside printable ASCII written as %XX: no stray byte reaches
  // the reply or the log.
  std::string shown;
  for (unsigned char c : segment) {
    if (c < 0x21 || c > 0x7E) shown += fmt::format("%{:02X}", c);
    else shown.push_back(static_cast<char>(c));
  }
  log::warn(kIppTarget, "Refused an IPP request for a printer name that is not UTF-8: {}", shown);
  return text_reply(400, kPlainText, "Invalid URL: the printer name " + shown + " is not valid UTF-8");
}

std::optional<HttpResponse> refuse_ipp_head(const HttpRequest& head) {
  if (auto refused = refuse_web_page(head)) return refused;
  return refuse_printer_name(head);
}

boost::asio::awaitable<HttpResponse> handle_ipp_request(const WebappDeps& deps, HttpRequest request) {
  log::debug(kTarget, "Received {} bytes of IPP data", request.body.size());
  std::string printer_name = request.params["printer_name"];
  HttpResponse response;
  response.status = 200;
  IppPeer peer{std::move(request.peer_address), request.peer_is_loopback, request.reply_room};
  auto serving = serve_ipp(deps, std::move(printer_name), std::move(request.body), std::move(peer));
  response.body = co_await std::move(serving);
  co_return response;
}

boost::asio::awaitable<std::string> serve_ipp(const WebappDeps& deps, std::string printer_name,
                                              std::string bytes, IppPeer peer) {
  log::debug(kIppTarget, "Received IPP request with {} bytes for printer {}", bytes.size(), printer_name);
  if (bytes.size() < kMinRequestBytes) {
    log::warn(kIppTarget, "Error: IPP request too short");
    co_return std::string();
  }
  auto parsed = ipp::decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!parsed) {
    log::error(kIppTarget, "Error parsing IPP request: {}", parsed.error());
    co_return std::string();
  }
  bytes = std::string();  // the parsed request holds the document now

  // One operation of an address at a time, in the order they came: a peer's burst waits in its
  // own line (or is told to come back later) and keeps nobody else waiting.
  auto taking = deps.ipp_turns->take(peer.address);
  PeerTurns::Turn turn = co_await std::move(taking);
  if (!turn) {
    log::warn(kIppTarget, "Too many IPP requests from {} waiting: answering busy", peer.address);
    ipp::Message busy = ipp::Message::response(ipp::status::server_error_busy, parsed->request_id);
    answer_in_version_of(*parsed, busy);
    co_return encode_answer(busy);
  }

  // The map's lock covers the lookup only: the operation runs on a copy of the service, so that
  // it may wait (for room on the print queue, for the catalogue) with nobody waiting behind it.
  std::optional<AirPrinterService> service;
  {
    auto shared = co_await deps.shared_printers->lock();
    auto found = shared->find(printer_name);
    // client-error-not-found (RFC 8011 4.1.5): the client learns that no printer has the name.
    if (found == shared->end()) {
      log::warn(kIppTarget, "Printer not found: {}", printer_name);
      co_return encode_answer(not_found(*parsed));
    }
    // A service whose sharing is off stays in the map (its monitor too) but takes nothing from
    // the network: it answers as a printer that does not exist.
    if (!found->second.enabled || !found->second.enabled->value()) {
      log::debug(kIppTarget, "Printer not shared, answering as not found: {}", printer_name);
      co_return encode_answer(not_found(*parsed));
    }
    service = found->second;
  }
  log::debug(kIppTarget, "Found printer: {}", printer_name);
  IppCall call{.peer_is_loopback = peer.loopback, .reply_room = peer.reply_room, .on_saved = [&turn] { turn.reset(); }};
  auto answering = handle_ipp_request(deps, *service, std::move(*parsed), std::move(call));
  ipp::Message answer = co_await std::move(answering);
  turn.reset();
  co_return encode_answer(answer);
}

}  // namespace zembrit::webapp
