#pragma once
// The IPP operations of one shared printer: the dispatch by operation code, job acceptance
// (Print-Job, Send-Document), Validate-Job, Create-Job, Get-Printer-Attributes and the job
// queries over the stored jobs. Every path ends in a complete IPP answer (version 2.0, the
// request's request-id, attributes-charset "utf-8" and attributes-natural-language "en").

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "database/handle.h"
#include "ipp/message.h"
#include "types/services.h"

namespace zembrit::webapp {

struct WebappDeps;

// The deps and the printer outlive the call. `peer_is_loopback`: the request is served as this
// machine's own (a peer on another one, or a web page, is shown less of the jobs that did not
// come over IPP).
boost::asio::awaitable<ipp::Message> handle_ipp_request(const WebappDeps& deps, const AirPrinterService& printer,
                                                        ipp::Message request, bool peer_is_loopback);

// client-error-compression-not-supported for a request whose "compression" is other than "none"
// (compression-supported is "none" only); nullopt for one without compression.
std::optional<ipp::Message> refuse_compression(const ipp::Message& request);

// Print-Job and Send-Document: keeps the document, saves the job as "queued" with via "ipp" and
// queues it; answers its job-id.
boost::asio::awaitable<ipp::Message> accept_print_job(const WebappDeps& deps, const AirPrinterService& printer,
                                                      ipp::Message request);

ipp::Message validate_job(const ipp::Message& request);
// A job-id of its own (1 to 10000, not remembered), job-state pending and a job-uri; nothing is
// stored or sent anywhere.
ipp::Message create_job(const ipp::Message& request);
ipp::Message get_printer_attributes(const AirPrinterService& printer, const ipp::Message& request);

ipp::Message get_jobs(const database::Database& db, const ipp::Message& request, bool peer_is_loopback);
ipp::Message get_job_attributes(const database::Database& db, const ipp::Message& request, bool peer_is_loopback);

// IPP job-state of a stored job's status: 9 completed, 8 aborted (failed), 5 processing, else 3.
int job_state_of(std::string_view status);

}  // namespace zembrit::webapp
