#pragma once
// The IPP operations of one shared printer: the dispatch by operation code, job acceptance
// (Print-Job, Send-Document), Validate-Job, Create-Job, Get-Printer-Attributes and the job
// queries over the stored jobs. Every path ends in a complete IPP answer (version 2.0, the
// request's request-id, attributes-charset "utf-8" and attributes-natural-language "en").

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "database/handle.h"
#include "ipp/message.h"
#include "types/services.h"

namespace zembrit::webapp {

struct WebappDeps;

// What the endpoint tells an operation of its caller besides the request.
struct IppCall {
  // Served as this machine's own (a peer on another one is shown less of the jobs that did not
  // come over IPP).
  bool peer_is_loopback = false;
  // What the answer may take of the replies' memory; a Get-Jobs answer that would take more is
  // answered server-error-busy before it is made whole.
  std::size_t reply_room = std::numeric_limits<std::size_t>::max();
  // Print-Job and Send-Document call it once their job is saved, before they wait for room on
  // the print queue: the caller's next operation need not wait behind that.
  std::function<void()> on_saved{};
};

// The deps and the printer outlive the call.
boost::asio::awaitable<ipp::Message> handle_ipp_request(const WebappDeps& deps, const AirPrinterService& printer,
                                                        ipp::Message request, IppCall call);
inline boost::asio::awaitable<ipp::Message> handle_ipp_request(const WebappDeps& deps,
                                                               const AirPrinterService& printer,
                                                               ipp::Message request, bool peer_is_loopback) {
  return handle_ipp_request(deps, printer, std::move(request), IppCall{.peer_is_loopback = peer_is_loopback});
}

// client-error-compression-not-supported for a request whose "compression" is other than "none"
// (compression-supported is "none" only); nullopt for one without compression.
std::optional<ipp::Message> refuse_compression(const ipp::Message& request);

// Print-Job and Send-Document: keeps the document, saves the job as "queued" with via "ipp" and
// queues it; answers its job-id. After Quit nothing is saved (server-error-service-unavailable);
// a job saved before is answered at Quit without waiting for room on the queue (it prints at the
// next start). `on_saved` (may be empty) runs once the job is saved, before the queue send.
boost::asio::awaitable<ipp::Message> accept_print_job(const WebappDeps& deps, const AirPrinterService& printer,
                                                      ipp::Message request, std::function<void()> on_saved = {});

ipp::Message validate_job(const ipp::Message& request);
// A job-id of its own (1 to 10000, not remembered), job-state pending and a job-uri; nothing is
// stored or sent anywhere.
ipp::Message create_job(const ipp::Message& request);
ipp::Message get_printer_attributes(const AirPrinterService& printer, const ipp::Message& request);

// Reads the catalogue only as far as `limit` and `reply_room` (the encoded answer's bytes) go.
ipp::Message get_jobs(const database::Database& db, const ipp::Message& request, bool peer_is_loopback,
                      std::size_t reply_room = std::numeric_limits<std::size_t>::max());
ipp::Message get_job_attributes(const database::Database& db, const ipp::Message& request, bool peer_is_loopback);

// IPP job-state of a stored job's status: 9 completed, 8 aborted (failed), 7 canceled
// (cancelled), 5 processing, else 3.
int job_state_of(std::string_view status);

}  // namespace zembrit::webapp
