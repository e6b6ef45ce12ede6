#pragma once
// The IPP operations of one shared printer: the checks every request passes, the dispatch by
// operation code, job acceptance (Print-Job, Send-Document), Validate-Job, Create-Job, the
// cancels, Close-Job, Identify-Printer, Get-Printer-Attributes and the job queries over the
// stored jobs. Every path ends in a complete IPP answer (version 2.0, the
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
class IppJobOwners;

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

// The deps and the printer outlive the call. The answer is in the request's IPP version: 1.1
// for 1.x, 2.0 otherwise (RFC 8011 4.1.8).
boost::asio::awaitable<ipp::Message> handle_ipp_request(const WebappDeps& deps, const AirPrinterService& printer,
                                                        ipp::Message request, IppCall call);
inline boost::asio::awaitable<ipp::Message> handle_ipp_request(const WebappDeps& deps,
                                                               const AirPrinterService& printer,
                                                               ipp::Message request, bool peer_is_loopback) {
  return handle_ipp_request(deps, printer, std::move(request), IppCall{.peer_is_loopback = peer_is_loopback});
}

// The dispatch of handle_ipp_request, every answer in version 2.0.
boost::asio::awaitable<ipp::Message> dispatch(const WebappDeps& deps, const AirPrinterService& printer,
                                              ipp::Message request, IppCall call);
// Sets the answer's version to the request's: 1.1 for 1.x, 2.0 otherwise.
void answer_in_version_of(const ipp::Message& request, ipp::Message& answer);

// The refusals RFC 8011 4.1 requires before any operation: an IPP version other than 1.x and
// 2.x (server-error-version-not-supported), request-id 0, an operation group that does not start
// with attributes-charset and attributes-natural-language, a charset other than utf-8 or
// us-ascii, no printer-uri (nor job-uri) (client-error-bad-request); nullopt for a sound request.
std::optional<ipp::Message> refuse_request(const ipp::Message& request);

// client-error-compression-not-supported for a request whose "compression" is other than "none"
// (compression-supported is "none" only); nullopt for one without compression.
std::optional<ipp::Message> refuse_compression(const ipp::Message& request);

// Print-Job and Send-Document: keeps the document, saves the job as "queued" with via "ipp" and
// queues it; answers its job-id, job-uri, job-state and job-state-reasons. A Send-Document that
// names a job made by Create-Job ("held") gives that job its document and queues it; one without
// job-id makes a job of its own. After Quit nothing is saved (server-error-service-unavailable);
// a job saved before is answered at Quit without waiting for room on the queue (it prints at the
// next start). `on_saved` (may be empty) runs once the job is saved, before the queue send.
boost::asio::awaitable<ipp::Message> accept_print_job(const WebappDeps& deps, const AirPrinterService& printer,
                                                      ipp::Message request, std::function<void()> on_saved = {});

ipp::Message validate_job(const ipp::Message& request);
// Saves a job that waits for its document ("held", via "ipp", the request's options and name) and
// answers its job-id, job-uri, job-state 4 (pending-held) and job-state-reasons "job-incoming".
// Jobs still held after multiple-operation-time-out are recorded as failed; at most
// kMaxHeldJobs wait at a time (server-error-busy past it).
ipp::Message create_job(const WebappDeps& deps, const AirPrinterService& printer, const ipp::Message& request);
inline constexpr int kMaxHeldJobs = 64;
// Cancel-Job: a job of this printer that has not started printing is canceled (executor::
// cancel_job); a peer on another machine may cancel only the jobs its requesting-user-name asked
// for over IPP in this run.
ipp::Message cancel_job(const WebappDeps& deps, const AirPrinterService& printer, const ipp::Message& request,
                        bool peer_is_loopback);
// Cancel-My-Jobs: the jobs named by job-ids, or without it every job of this printer that the
// requesting-user-name asked for over IPP in this run and has not started printing.
ipp::Message cancel_my_jobs(const WebappDeps& deps, const AirPrinterService& printer, const ipp::Message& request,
                            bool peer_is_loopback);
// Close-Job: a job made by Create-Job that got no document is canceled; one that got it is left.
ipp::Message close_job(const WebappDeps& deps, const AirPrinterService& printer, const ipp::Message& request,
                       bool peer_is_loopback);
// Identify-Printer: tells the user in the log which printer a client wants to find.
ipp::Message identify_printer(const AirPrinterService& printer, const ipp::Message& request);
// The description, only the attributes requested-attributes names ("all", "printer-description"
// and "job-template" name every one), with queued-job-count read from the catalogue.
ipp::Message get_printer_attributes(const database::Database& db, const AirPrinterService& printer,
                                    const ipp::Message& request);

// Reads the catalogue only as far as `limit` and `reply_room` (the encoded answer's bytes) go.
// Without requested-attributes each job shows its job-id and job-uri; with my-jobs only the jobs
// the requesting-user-name asked for in this run.
ipp::Message get_jobs(const database::Database& db, const IppJobOwners& owners, const AirPrinterService& printer,
                      const ipp::Message& request, bool peer_is_loopback,
                      std::size_t reply_room = std::numeric_limits<std::size_t>::max());
ipp::Message get_job_attributes(const database::Database& db, const IppJobOwners& owners,
                                const AirPrinterService& printer, const ipp::Message& request, bool peer_is_loopback);

// IPP job-state of a stored job's status: 9 completed, 7 canceled, 8 aborted (failed),
// 5 processing, 4 held (waits for its document), else 3; and its job-state-reasons keyword.
int job_state_of(std::string_view status);
std::string_view job_state_reason(std::string_view status);
// The request's requesting-user-name (at most 255 bytes, as IPP names go); "anonymous" without
// one.
std::string requesting_user(const ipp::Message& request);
// The job's address: the printer's address, "/" and the job-id.
std::string job_uri(const AirPrinterService& printer, std::int64_t id);

}  // namespace zembrit::webapp
