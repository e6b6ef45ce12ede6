#pragma once
// The IPP operations of one shared printer: the dispatch by operation code, job acceptance
// (Print-Job, Send-Document), Validate-Job, Create-Job, Get-Printer-Attributes and the job
// queries over the stored jobs. Every path ends in a complete IPP answer (version 2.0, the
// request's request-id, attributes-charset "utf-8" and attributes-natural-language "en").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/mutex.h"
#include "base/error.h"
#include "database/database.h"
#include "database/handle.h"
#include "ipp/message.h"
#include "types/services.h"

namespace zembrit::webapp {

struct WebappDeps;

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
// kListingPartBytes (a job's group is at most two values of the longest encodable text and a
// little, so one always fits).
inline constexpr std::size_t kListingPartBytes = 128 * 1024;
inline constexpr std::size_t kListingRoom = 2 * kListingPartBytes;

// A Get-Jobs answer made a part at a time: each part reads the catalogue on from the last job
// listed, under the catalogue's lock for its own rows only, and adds their job groups; a part
// ends before kListingPartBytes of encoded groups or after a few thousand jobs.
// Blocking (the catalogue); one caller at a time.
class JobListing {
 public:
  JobListing(database::Database db, const ipp::Message& request, bool peer_is_loopback);
  ~JobListing();
  JobListing(const JobListing&) = delete;
  JobListing& operator=(const JobListing&) = delete;

  // Adds the next part's job groups to `answer`; true while more may follow.
  Result<bool> add_part(ipp::Message& answer);

 private:
  struct Query;
  static constexpr std::int64_t kPartRows = 4096;

  database::Database db_;
  std::unique_ptr<Query> query_;
  bool peer_is_loopback_ = false;
  std::optional<bool> completed_;
  std::optional<std::int64_t> left_;  // of the request's "limit"
  std::optional<database::JobCursor> after_;
  bool done_ = false;
};

// A slot of the catalogue reads that peers on the network make all together (WebappDeps::lan_reads),
// held until the guard goes; nothing for this machine's own clients.
boost::asio::awaitable<async::MutexGuard<void>> lan_read_slot(const WebappDeps& deps, bool peer_is_loopback);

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

// The whole answer, read a part at a time (JobListing); reads the catalogue only as far as
// `limit` goes.
ipp::Message get_jobs(const database::Database& db, const ipp::Message& request, bool peer_is_loopback);
ipp::Message get_job_attributes(const database::Database& db, const ipp::Message& request, bool peer_is_loopback);

// IPP job-state of a stored job's status: 9 completed, 8 aborted (failed), 5 processing, else 3.
int job_state_of(std::string_view status);

}  // namespace zembrit::webapp
