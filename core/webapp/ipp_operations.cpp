// The dispatch of one IPP request by its operation code, and the operations answered from the
// printer's description: Validate-Job, Create-Job, Get-Printer-Attributes.

#include <random>

#include "async/blocking.h"
#include "async/mutex.h"
#include "log/log.h"
#include "webapp/ipp_server.h"
#include "webapp/log_target.h"
#include "webapp/deps.h"
#include "winprint/printer_attributes.h"
#include "winprint/printer_attributes_cache.h"

namespace zembrit::webapp {
namespace {

// The name of a known operation code in the log; nullopt for an invalid code.
std::optional<std::string_view> operation_name(std::uint16_t code) {
  static constexpr std::string_view kIpp[] = {
      "PrintJob",         "PrintUri",      "ValidateJob",   "CreateJob",    "SendDocument",
      "SendUri",          "CancelJob",     "GetJobAttributes", "GetJobs",   "GetPrinterAttributes",
      "HoldJob",          "ReleaseJob",    "RestartJob"};
  static constexpr std::string_view kPrinterOps[] = {"PausePrinter", "ResumePrinter", "PurgeJobs"};
  static constexpr std::string_view kCups[] = {
      "CupsGetDefault", "CupsGetPrinters", "CupsAddModifyPrinter", "CupsDeletePrinter", "CupsGetClasses",
      "CupsAddModifyClass", "CupsDeleteClass", "CupsAcceptJobs", "CupsRejectJobs", "CupsSetDefault",
      "CupsGetDevices", "CupsGetPPDs", "CupsMoveJob", "CupsAuthenticateJob", "CupsGetPPD"};
  if (code >= 0x0002 && code <= 0x000E) return kIpp[code - 0x0002];
  if (code >= 0x0010 && code <= 0x0012) return kPrinterOps[code - 0x0010];
  if (code >= 0x4001 && code <= 0x400F) return kCups[code - 0x4001];
  if (code == 0x4027) return "CupsGetDocument";
  if (code == 0x4028) return "CupsCreateLocalPrinter";
  return std::nullopt;
}

ipp::Message answer(std::uint16_t status, const ipp::Message& request) {
  return ipp::Message::response(status, request.request_id);
}

}  // namespace

boost::asio::awaitable<async::MutexGuard<void>> lan_read_slot(const WebappDeps& deps, bool peer_is_loopback) {
  if (peer_is_loopback || !deps.lan_reads) co_return async::MutexGuard<void>{};
  co_return co_await deps.lan_reads->take();
}

std::optional<ipp::Message> refuse_compression(const ipp::Message& request) {
  const ipp::Group* operation = request.group(ipp::group_tag::operation);
  const ipp::Attribute* compression = operation ? operation->find("compression") : nullptr;
  if (!compression) return std::nullopt;
  const std::string* value = compression->values.empty() ? nullptr : compression->value().as_string();
  if (compression->values.size() == 1 && compression->value().tag == ipp::value_tag::keyword && value &&
      *value == "none")
    return std::nullopt;
  log::warn(kIppTarget, "Refusing a compressed document: compression {}", compression->debug());
  ipp::Message refused = answer(ipp::status::client_error_compression_not_supported, request);
  refused.add_group(ipp::group_tag::unsupported).set("compression", compression->values.empty()
                                                                          ? ipp::Value::keyword("none")
                                                                          : compression->value());
  return refused;
}

boost::asio::awaitable<ipp::Message> handle_ipp_request(const WebappDeps& deps, const AirPrinterService& printer,
                                                        ipp::Message request, IppCall call) {
  const bool peer_is_loopback = call.peer_is_loopback;
  const std::uint16_t code = request.code;
  auto name = operation_name(code);
  if (!name) {
    log::warn(kIppTarget, "Invalid operation code: {}", code);
    co_return answer(ipp::status::server_error_operation_not_supported, request);
  }
  log::info(kIppTarget, "Operation: {}", *name);
  switch (code) {
    case ipp::op::print_job:
    case ipp::op::send_document: {
      if (auto refused = refuse_compression(request)) co_return std::move(*refused);
      auto accepting = accept_print_job(deps, printer, std::move(request), std::move(call.on_saved));
      co_return co_await std::move(accepting);
    }
    case ipp::op::validate_job:
      if (auto refused = refuse_compression(request)) co_return std::move(*refused);
      co_return validate_job(request);
    case ipp::op::create_job:
      co_return create_job(request);
    // The catalogue's lock may be held by another request or the job loop: waited for on a
    // thread for blocking calls, not on one that serves connections. Peers on the network take
    // those threads only a few at a time, all together (WebappDeps::lan_reads): the rest stay
    // for this machine's own clients and the engine.
    case ipp::op::get_job_attributes: {
      auto slot = co_await lan_read_slot(deps, peer_is_loopback);
      auto read = async::run_blocking([&] { return get_job_attributes(deps.db, request, peer_is_loopback); });
      co_return co_await std::move(read);
    }
    case ipp::op::get_jobs: {
      if (!call.rest) {
        auto slot = co_await lan_read_slot(deps, peer_is_loopback);
        auto read = async::run_blocking([&] { return get_jobs(deps.db, request, peer_is_loopback); });
        co_return co_await std::move(read);
      }
      // Sent in parts: the room of a part is reserved before anything is read, and the answer
      // starts with its first part; the caller sends the rest.
      if (call.reserve_reply && !call.reserve_reply(kListingRoom)) {
        log::warn(kIppTarget, "Refusing Get-Jobs: no room left for its answer among the replies in memory");
        co_return answer(ipp::status::server_error_busy, request);
      }
      auto listing = std::make_shared<JobListing>(deps.db, request, peer_is_loopback);
      ipp::Message response = answer(ipp::status::successful_ok, request);
      auto slot = co_await lan_read_slot(deps, peer_is_loopback);
      auto read = async::run_blocking([&] { return listing->add_part(response); });
      auto more = co_await std::move(read);
      if (!more) {
        log::error(kIppTarget, "Failed to get print jobs from database: {}", more.error());
        co_return answer(ipp::status::server_error_internal_error, request);
      }
      if (*more) *call.rest = std::move(listing);
      co_return response;
    }
    case ipp::op::get_printer_attributes:
      co_return get_printer_attributes(printer, request);
    default:
      log::warn(kIppTarget, "Unsupported operation: {}", *name);
      co_return answer(ipp::status::server_error_operation_not_supported, request);
  }
}

ipp::Message validate_job(const ipp::Message& request) {
  ipp::Message response = answer(ipp::status::successful_ok, request);
  response.add_group(ipp::group_tag::printer)
      .set("printer-state", ipp::Value::enumeration(3))
      .set("printer-is-accepting-jobs", ipp::Value::boolean(true));
  return response;
}

// Answered here for every service, also one with a print queue behind it: a Create-Job sent on to
// the queue would leave a job there that waits for documents that never come (Send-Document makes
// a job of this program's own), and a peer could fill the spooler with them. The answer carries
// what the queue's did: a job-id, a job-state (pending) and a job-uri.
ipp::Message create_job(const ipp::Message& request) {
  thread_local std::mt19937 random{std::random_device{}()};
  const std::int32_t job_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(random()) % 10000 + 1);
  ipp::Message response = answer(ipp::status::successful_ok, request);
  response.add_group(ipp::group_tag::job)
      .set("job-id", ipp::Value::integer(job_id))
      .set("job-state", ipp::Value::enumeration(3))
      .set("job-uri", ipp::Value::uri("ipp://localhost/jobs/" + std::to_string(job_id)));
  return response;
}

ipp::Message get_printer_attributes(const AirPrinterService& printer, const ipp::Message& request) {
  auto described = winprint::get_cached_printer_attributes(printer);
  if (!described) {
    const Error cached_error = described.error();
    log::error(kIppTarget, "Failed to get printer attributes: {}", cached_error);
    described = winprint::get_printer_attributes(printer);
    if (!described) {
      log::error(kIppTarget, "Failed to get cached Windows printer attributes: {}", cached_error);
      log::error(kIppTarget, "Failed to get Windows printer attributes: {}", described.error());
      return answer(ipp::status::server_error_internal_error, request);
    }
  }
  described->request_id = request.request_id;
  return std::move(*described);
}

}  // namespace zembrit::webapp
