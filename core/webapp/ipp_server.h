#pragma once
// The IPP operations of one shared printer: the checks every request passes, the dispatch by
// operation code, job acceptance (Print-Job, Send-Document), Validate-Job, Create-Job, the
// cancels, Close-Job, Identify-Printer, Get-Printer-Attributes and the job queries over the
// stored jobs. Every path ends in a complete IPP answer (version 2.0, the
// request's request-id, attributes-charset "utf-8" and attributes-natural-language "en").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/mutex.h"
#include "base/error.h"
#include "database/database.h"
#include "database/handle.h"
#include "ipp/message.h"
#include "types/services.h"

namespace zembrit::webapp {

struct WebappDeps;
class IppJobOwners;

class JobListing;

// What the endpoint tells an operation of its caller besides the request.
struct IppCall {
  // Served as this machine's own (a peer on another one is shown less of the jobs that did not
  // come over IPP).
  bool peer_is_loopback = false;
  // Reserves room of the replies' memory for the answer before a long one is made
  // (HttpRequest::reserve_reply); a Get-Jobs that finds none is answered server-error-busy.
  // Absent: no bound.
  std::function<bool(std::size_t bytes)> reserve_reply{};
  // Where Get-Jobs leaves the rest of its answer when the answer is longer than its first part:
  // the caller sends the first part, then the listing's parts (null: the answer is made whole).
  std::shared_ptr<JobListing>* rest = nullptr;
  // Print-Job and Send-Document call it once their job is saved, before they wait for room on
  // the print queue: the caller's next operation need not wait behind that.
  std::function<void()> on_saved{};
};

// A streamed Get-Jobs answer (IppCall::rest) reserves this much of the replies' memory: two
// parts (one sent while the next is made). A part holds the jobs that fit within
// kListingPartBytes (a job's group is at most a few values of the longest encodable text and a
// little, so one always fits).
inline constexpr std::size_t kListingPartBytes = 128 * 1024;
inline constexpr std::size_t kListingRoom = 2 * kListingPartBytes;

// A Get-Jobs answer made a part at a time: each part reads the catalogue on from the last job
// listed, under the catalogue's lock for its own rows only, and adds their job groups; a part
// ends before kListingPartBytes of encoded groups or after a few thousand jobs.
// Blocking (the catalogue); one caller at a time.
class JobListing {
 public:
  // The jobs' addresses are those of `printer`; with my-jobs only the jobs the
  // requesting-user-name asked for (`owners`) are listed.
  JobListing(database::Database db, std::shared_ptr<const IppJobOwners> owners, const AirPrinterService& printer,
             const ipp::Message& request, bool peer_is_loopback);
  ~JobListing();
  JobListing(const JobListing&) = delete;
  JobListing& operator=(const JobListing&) = delete;

  // Adds the next part's job groups to `answer`; true while more may follow.
  Result<bool> add_part(ipp::Message& answer);

 private:
  struct Query;
  static constexpr std::int64_t kPartRows = 4096;

  database::Database db_;
  std::shared_ptr<const IppJobOwners> owners_;
  std::string printer_uri_;
  std::unique_ptr<Query> query_;
  bool peer_is_loopback_ = false;
  std::optional<bool> completed_;
  std::optional<std::int64_t> left_;  // of the request's "limit"
  std::optional<database::JobCursor> after_;
  std::optional<std::string> user_;  // of my-jobs
  bool done_ = false;
};

// A slot of the catalogue reads that peers on the network make all together (WebappDeps::lan_reads),
// held until the guard goes; nothing for this machine's own clients.
boost::asio::awaitable<async::MutexGuard<void>> lan_read_slot(const WebappDeps& deps, bool peer_is_loopback);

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

// The whole answer, read a part at a time (JobListing); reads the catalogue only as far as
// `limit` goes. Without requested-attributes each job shows its job-id and job-uri; with my-jobs
// only the jobs the requesting-user-name asked for in this run.
ipp::Message get_jobs(const database::Database& db, std::shared_ptr<const IppJobOwners> owners,
                      const AirPrinterService& printer, const ipp::Message& request, bool peer_is_loopback);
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
std::string job_uri(std::string_view printer_uri, std::int64_t id);

}  // namespace zembrit::webapp
