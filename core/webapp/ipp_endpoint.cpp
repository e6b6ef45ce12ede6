#include "webapp/ipp_endpoint.h"

#include <span>

#include "async/mutex.h"
#include "ipp/codec.h"
#include "log/log.h"
#include "webapp/ipp_server.h"
#include "webapp/log_target.h"
#include "webapp/deps.h"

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

}  // namespace

boost::asio::awaitable<HttpResponse> handle_ipp_request(const WebappDeps& deps, HttpRequest request) {
  log::debug(kTarget, "Received {} bytes of IPP data", request.body.size());
  std::string printer_name = request.params["printer_name"];
  HttpResponse response;
  response.status = 200;
  response.body = co_await serve_ipp(deps, std::move(printer_name), std::move(request.body), request.peer_is_loopback);
  co_return response;
}

boost::asio::awaitable<std::string> serve_ipp(const WebappDeps& deps, std::string printer_name,
                                              std::string bytes, bool peer_is_loopback) {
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

  // One IPP operation at a time over all shared printers: the lock is held until the answer exists.
  auto shared = co_await deps.shared_printers->lock();
  auto found = shared->find(printer_name);
  if (found == shared->end()) {
    log::warn(kIppTarget, "Printer not found: {}", printer_name);
    co_return std::string();
  }
  // A service whose sharing is off stays in the map (its monitor too) but takes nothing from the
  // network: it answers as a printer that does not exist.
  if (!found->second.enabled || !found->second.enabled->value()) {
    log::debug(kIppTarget, "Printer not shared, answering as not found: {}", printer_name);
    co_return std::string();
  }
  log::debug(kIppTarget, "Found printer: {}", printer_name);
  ipp::Message answer = co_await handle_ipp_request(deps, found->second, std::move(*parsed), peer_is_loopback);
  co_return encode_answer(answer);
}

}  // namespace zembrit::webapp
