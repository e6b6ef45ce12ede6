// The dispatch of one IPP request by its operation code, and the operations answered from the
// printer's description: Validate-Job, Identify-Printer, Get-Printer-Attributes.

#include <algorithm>
#include <cctype>

#include "async/blocking.h"
#include "async/mutex.h"
#include "database/database.h"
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
  // Each table is indexed by the code minus the first code of its range: 0x000B gives index 9,
  // GetPrinterAttributes, and 0x000E gives index 12, RestartJob, the last of the 13 entries.
  static constexpr std::string_view kIpp[] = {
      "PrintJob",         "PrintUri",      "ValidateJob",   "CreateJob",    "SendDocument",
      "SendUri",          "CancelJob",     "GetJobAttributes", "GetJobs",   "GetPrinterAttributes",
      "HoldJob",          "ReleaseJob",    "RestartJob"};
  // The codes 0x0010 to 0x0012 map to indexes 0 to 2 of these three names.
  static constexpr std::string_view kPrinterOps[] = {"PausePrinter", "ResumePrinter", "PurgeJobs"};
  // The codes 0x4001 to 0x400F map to indexes 0 to 14, one for each of these fifteen names.
  static constexpr std::string_view kCups[] = {
      "CupsGetDefault", "CupsGetPrinters", "CupsAddModifyPrinter", "CupsDeletePrinter", "CupsGetClasses",
      "CupsAddModifyClass", "CupsDeleteClass", "CupsAcceptJobs", "CupsRejectJobs", "CupsSetDefault",
      "CupsGetDevices", "CupsGetPPDs", "CupsMoveJob", "CupsAuthenticateJob", "CupsGetPPD"};
  // The bounds checks keep each index inside its table. A code in none of these ranges is matched
  // only against the single codes below, and anything else is nullopt.
  if (code >= 0x0002 && code <= 0x000E) return kIpp[code - 0x0002];
  if (code >= 0x0010 && code <= 0x0012) return kPrinterOps[code - 0x0010];
  if (code >= 0x4001 && code <= 0x400F) return kCups[code - 0x4001];
  if (code == 0x4027) return "CupsGetDocument";
  if (code == 0x4028) return "CupsCreateLocalPrinter";
  if (code == ipp::op::cancel_my_jobs) return "CancelMyJobs";
  if (code == ipp::op::close_job) return "CloseJob";
  if (code == ipp::op::identify_printer) return "IdentifyPrinter";
  return std::nullopt;
}

// The answer carries only the given status and the request's request-id, which lets the client
// pair it with its request.
ipp::Message answer(std::uint16_t status, const ipp::Message& request) {
  return ipp::Message::response(status, request.request_id);
}

// Logs the request-id and the reason as a warning, then answers with the status alone.
ipp::Message refused(std::uint16_t status, const ipp::Message& request, std::string_view why) {
  log::warn(kIppTarget, "Refusing IPP request {}: {}", request.request_id, why);
  return answer(status, request);
}

// False for a null attribute, for one with several values, and for one whose single value is not
// tagged uri.
bool is_uri(const ipp::Attribute* attribute) {
  return attribute && attribute->values.size() == 1 && attribute->value().tag == ipp::value_tag::uri;
}

}  // namespace

// Runs the checks in order and stops at the first refusal. A version other than 1 or 2 is refused
// before anything else is read, so such a request always gets version-not-supported. Nullopt means
// the request may be served.
std::optional<ipp::Message> refuse_request(const ipp::Message& request) {
  if (request.version_major != 1 && request.version_major != 2)
    return refused(ipp::status::server_error_version_not_supported, request,
                   fmt::format("IPP version {}.{} is not supported", request.version_major, request.version_minor));
  if (request.request_id == 0) return refused(ipp::status::client_error_bad_request, request, "request-id 0");
  if (request.groups.empty() || request.groups.front().tag != ipp::group_tag::operation)
    return refused(ipp::status::client_error_bad_request, request, "no operation attributes");
  const auto& attributes = request.groups.front().attributes;
  // The size check comes first, so reading attributes[0] and attributes[1] stays in range. Both
  // attributes must hold exactly one value of the expected tag.
  if (attributes.size() < 2 || attributes[0].name != "attributes-charset" ||
      attributes[0].values.size() != 1 || attributes[0].value().tag != ipp::value_tag::charset ||
      attributes[1].name != "attributes-natural-language" || attributes[1].values.size() != 1 ||
      attributes[1].value().tag != ipp::value_tag::natural_language)
    return refused(ipp::status::client_error_bad_request, request,
                   "the operation attributes do not start with attributes-charset and attributes-natural-language");
  std::string charset = *attributes[0].value().as_string();
  // The charset is lowercased so that a client's "UTF-8" or "US-ASCII" matches the lowercase names
  // compared below.
  std::ranges::transform(charset, charset.begin(), [](unsigned char c) { return std::tolower(c); });
  if (charset != "utf-8" && charset != "us-ascii")
    return refused(ipp::status::client_error_charset_not_supported, request, "charset " + charset);
  const ipp::Group& operation = request.groups.front();
  // A request may name its target through either printer-uri or job-uri. Each must be a single uri
  // value.
  if (!is_uri(operation.find("printer-uri")) && !is_uri(operation.find("job-uri")))
    return refused(ipp::status::client_error_bad_request, request, "no printer-uri");
  return std::nullopt;
}

// A loopback peer, or a setup without a limiter, gets an empty guard at once. Other peers wait for
// a slot of deps.lan_reads, which they hold for as long as the returned guard lives.
boost::asio::awaitable<async::MutexGuard<void>> lan_read_slot(const WebappDeps& deps, bool peer_is_loopback) {
  if (peer_is_loopback || !deps.lan_reads) co_return async::MutexGuard<void>{};
  co_return co_await deps.lan_reads->take();
}

// No compression attribute, or exactly one keyword value "none", lets the document through. Any
// other form is refused, and the unsupported group echoes the first value, or the keyword none
// when the attribute came with no values.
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

// A 1.x request is answered as 1.1. Any other major version is answered as 2.0, so a 2.2 request
// gets a 2.0 answer.
void answer_in_version_of(const ipp::Message& request, ipp::Message& answer) {
  if (request.version_major == 1) {
    answer.version_major = 1;
    answer.version_minor = 1;
  } else {
    answer.version_major = 2;
    answer.version_minor = 0;
  }
}

boost::asio::awaitable<ipp::Message> handle_ipp_request(const WebappDeps& deps, const AirPrinterService& printer,
                                                        ipp::Message request, IppCall call) {
  // Only the version fields are kept from the request, because the request itself is moved into
  // dispatch on the next line.
  const ipp::Message header = ipp::Message::request(request.code, request.request_id, request.version_major,
                                                    request.version_minor);
  auto answering = dispatch(deps, printer, std::move(request), std::move(call));
  ipp::Message answer = co_await std::move(answering);
  answer_in_version_of(header, answer);
  co_return answer;
}

boost::asio::awaitable<ipp::Message> dispatch(const WebappDeps& deps, const AirPrinterService& printer,
                                              ipp::Message request, IppCall call) {
  // Copied now because call and request are moved into handlers further down.
  const bool peer_is_loopback = call.peer_is_loopback;
  const std::uint16_t code = request.code;
  // With an unsupported version, refuse_request always returns a value, since that is its first
  // check, so the dereference holds. This also makes such a version answer version-not-supported
  // rather than operation-not-supported.
  if (request.version_major != 1 && request.version_major != 2) co_return std::move(*refuse_request(request));
  auto name = operation_name(code);
  if (!name) {
    log::warn(kIppTarget, "Invalid operation code: {}", code);
    co_return answer(ipp::status::server_error_operation_not_supported, request);
  }
  log::info(kIppTarget, "Operation: {}", *name);
  // A code that has a name but is not offered gets the same status as an unknown code, but the log
  // shows its name.
  if (std::ranges::find(winprint::operations_supported(), code) == winprint::operations_supported().end()) {
    log::warn(kIppTarget, "Unsupported operation: {}", *name);
    co_return answer(ipp::status::server_error_operation_not_supported, request);
  }
  // The full check of the operation attributes runs only once the operation is known and offered.
  if (auto refusal = refuse_request(request)) co_return std::move(*refusal);
  // The catalogue's lock may be held by another request or the job loop: what reads or writes it
  // waits on a thread for blocking calls, not on one that serves connections.
  auto blocking = [&](auto operation) { return async::run_blocking(std::move(operation)); };
  switch (code) {
    case ipp::op::print_job:
    case ipp::op::send_document: {
      // Compression is refused before accept_print_job sees the request, so no document is taken
      // in for it.
      if (auto refused = refuse_compression(request)) co_return std::move(*refused);
      auto accepting = accept_print_job(deps, printer, std::move(request), std::move(call.on_saved));
      co_return co_await std::move(accepting);
    }
    case ipp::op::validate_job:
      if (auto refused = refuse_compression(request)) co_return std::move(*refused);
      co_return validate_job(request);
    case ipp::op::create_job:
      co_return co_await blocking([&] { return create_job(deps, printer, request); });
    case ipp::op::cancel_job:
      co_return co_await blocking([&] { return cancel_job(deps, printer, request, peer_is_loopback); });
    case ipp::op::cancel_my_jobs:
      co_return co_await blocking([&] { return cancel_my_jobs(deps, printer, request, peer_is_loopback); });
    case ipp::op::close_job:
      co_return co_await blocking([&] { return close_job(deps, printer, request, peer_is_loopback); });
    case ipp::op::identify_printer:
      // Needs neither the catalogue nor the database, so it runs on this thread.
      co_return identify_printer(printer, request);
    // Peers on the network take the threads for blocking calls only a few at a time, all
    // together (WebappDeps::lan_reads): the rest stay for this machine's own clients and the
    // engine.
    case ipp::op::get_job_attributes: {
      // The slot lives until this case returns, so it covers the whole blocking read.
      auto slot = co_await lan_read_slot(deps, peer_is_loopback);
      co_return co_await blocking(
          [&] { return get_job_attributes(deps.db, *deps.ipp_owners, printer, request, peer_is_loopback); });
    }
    case ipp::op::get_jobs: {
      // Without call.rest there is nowhere to hand further parts, so the listing is built and
      // answered in one message.
      if (!call.rest) {
        auto slot = co_await lan_read_slot(deps, peer_is_loopback);
        co_return co_await blocking(
            [&] { return get_jobs(deps.db, deps.ipp_owners, printer, request, peer_is_loopback); });
      }
      // Sent in parts: the room of a part is reserved before anything is read, and the answer
      // starts with its first part; the caller sends the rest.
      if (call.reserve_reply && !call.reserve_reply(kListingRoom)) {
        log::warn(kIppTarget, "Refusing Get-Jobs: no room left for its answer among the replies in memory");
        co_return answer(ipp::status::server_error_busy, request);
      }
      // Shared so that the caller can keep drawing parts from the listing after this coroutine has
      // returned.
      auto listing = std::make_shared<JobListing>(deps.db, deps.ipp_owners, printer, request, peer_is_loopback);
      ipp::Message response = answer(ipp::status::successful_ok, request);
      auto slot = co_await lan_read_slot(deps, peer_is_loopback);
      // add_part writes the first part into response. An error ends the request as an internal
      // error; true means parts remain, so the listing goes to call.rest, and false means this
      // part held the whole listing.
      auto more = co_await blocking([&] { return listing->add_part(response); });
      if (!more) {
        log::error(kIppTarget, "Failed to get print jobs from database: {}", more.error());
        co_return answer(ipp::status::server_error_internal_error, request);
      }
      if (*more) *call.rest = std::move(listing);
      co_return response;
    }
    case ipp::op::get_printer_attributes:
      co_return co_await blocking([&] { return get_printer_attributes(deps.db, printer, request); });
    // Reached only by a code that operations_supported lists but that has no case above.
    default:  // not listed in operations-supported (above)
      co_return answer(ipp::status::server_error_internal_error, request);
  }
}

// Answers the same way for every request that passed the earlier checks. Printer-state 3 is idle
// in IPP's enumeration, and no job attributes are inspected.
ipp::Message validate_job(const ipp::Message& request) {
  ipp::Message response = answer(ipp::status::successful_ok, request);
  response.add_group(ipp::group_tag::printer)
      .set("printer-state", ipp::Value::enumeration(3))
      .set("printer-is-accepting-jobs", ipp::Value::boolean(true));
  return response;
}

// Only writes a log line, adding the client's message text when the first value of its message
// attribute is a string. Nothing on the printer is signalled.
ipp::Message identify_printer(const AirPrinterService& printer, const ipp::Message& request) {
  const ipp::Group* operation = request.group(ipp::group_tag::operation);
  const ipp::Attribute* message = operation ? operation->find("message") : nullptr;
  const std::string* text = message && !message->values.empty() ? message->value().as_string() : nullptr;
  log::info(kIppTarget, "A client asks to identify printer {}{}", printer.name, text ? ": " + *text : std::string());
  return answer(ipp::status::successful_ok, request);
}

namespace {

// The requested-attributes keywords of the first operation group; empty: every attribute.
std::vector<std::string> requested_printer_attributes(const ipp::Message& request) {
  // Values that are not keywords are skipped. "all", "printer-description" or "job-template"
  // anywhere in the list empties it: ["printer-state", "all"] gives {}, which asks for the whole
  // description.
  std::vector<std::string> names;
  const ipp::Group* operation = request.group(ipp::group_tag::operation);
  const ipp::Attribute* requested = operation ? operation->find("requested-attributes") : nullptr;
  if (!requested) return names;
  for (const ipp::Value& v : requested->values) {
    if (v.tag != ipp::value_tag::keyword) continue;
    const std::string& name = *v.as_string();
    if (name == "all" || name == "printer-description" || name == "job-template") return {};
    names.push_back(name);
  }
  return names;
}

// The jobs of the printer's queue that wait or print.
std::int32_t queued_job_count(const database::Database& db, const std::string& queue) {
  // The database lock is held across the query. A failure to prepare, bind or step gives 0 rather
  // than an error.
  auto lock = db.lock();
  auto stmt = lock->prepare(
      "SELECT COUNT(*) FROM print_jobs WHERE printer_name = ?1 AND status IN ('queued', 'processing', 'held')");
  if (!stmt || !stmt->bind_text(1, queue) || !stmt->step().value_or(false)) return 0;
  return static_cast<std::int32_t>(stmt->row().int64(0).value_or(0));
}

}  // namespace

ipp::Message get_printer_attributes(const database::Database& db, const AirPrinterService& printer,
                                    const ipp::Message& request) {
  // The cache is tried first. When it fails, its error is logged and the description is read
  // directly; if that fails too, both errors are logged and the client gets an internal error.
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
  // The description may come from the cache, so the current request's id replaces whatever id it
  // holds.
  described->request_id = request.request_id;
  ipp::Group* group = described->group(ipp::group_tag::printer);
  // Without a printer group, the description goes back as it is, with no job count and no
  // filtering.
  if (!group) return std::move(*described);
  // The count is added before filtering, so it is dropped unless it was requested or the whole
  // description was asked for.
  group->set("queued-job-count", ipp::Value::integer(queued_job_count(db, winprint::queue_name(printer))));
  const std::vector<std::string> requested = requested_printer_attributes(request);
  if (!requested.empty()) {
    // Keeps only attributes whose names were requested, and requested names the description lacks
    // are ignored. A request for just "printer-state" leaves a group of that one attribute.
    std::erase_if(group->attributes, [&](const ipp::Attribute& attribute) {
      return std::ranges::find(requested, attribute.name) == requested.end();
    });
  }
  return std::move(*described);
}

}  // namespace zembrit::webapp
