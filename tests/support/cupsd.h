#pragma once
// A private CUPS scheduler for tests: its own configuration and spool folders under a fresh
// temporary folder, a free loopback port and its own local socket, and a capture backend that
// copies every job's data to a file. Queues come from a generated PPD, a PPD file, or as IPP
// Everywhere queues on an ippeveprinter (started with its own dbus-daemon). libcups in the test
// process is pointed at it (CUPS_SERVER and cupsSetServer) while it lives; the machine's own
// CUPS is never used. Everything started is stopped when the object goes away.
//
//   testing::PrivateCupsd cups;
//   ASSERT_TRUE(cups.ok()) << cups.error();
//   ASSERT_TRUE(cups.add_ppd_queue("Office"));
//   ... print to "Office" ...
//   auto jobs = cups.wait_for_jobs(1);

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/eventually.h"

namespace zembrit::testing {

// What the generated PPD offers. Paper names are PPD names libcups knows (Letter, Legal, A4,
// A5, A3, Executive, 4x6, ...).
struct PpdQueueOptions {
  std::vector<std::string> media = {"Letter", "A4", "Legal"};
  std::string default_media = "A4";
  std::vector<int> resolutions = {150, 300, 600};  // dots per inch
  int default_resolution = 300;
  bool color = true;
  bool duplex = true;
  bool custom_sizes = false;  // CustomPageSize up to 8.5 x 14 inches
  int margin_points = 0;      // unprintable margin on each side, in 1/72 inch
  std::string make_and_model = "Zembrit Test Printer";
  std::string location;
  std::string info;
};

// An ippeveprinter behind an IPP Everywhere queue.
struct EverywhereQueueOptions {
  std::string formats = "application/pdf,image/pwg-raster,image/urf";
  bool duplex = false;
};

// Settings of the scheduler itself.
struct CupsdOptions {
  // LimitRequestBody: the scheduler breaks off a request whose body grows past this many bytes
  // (0: no limit).
  size_t max_request_bytes = 0;
  // MaxJobs: the jobs the scheduler holds at most ("Too many active jobs." past it); 0 leaves
  // the scheduler's default.
  int max_jobs = 0;
  // A scheduler that serves its shared queues to the network: it listens on every address
  // ("Port") and browses, so that cupsctl reads _share_printers=1. Otherwise it listens on
  // loopback only with browsing off (_share_printers=0), as a new Debian cupsd does.
  bool share_printers = false;
  // MaxCopies: the copies of a job the scheduler makes at most (copies-supported 1-N); 0 leaves
  // the scheduler's default (9999).
  int max_copies = 0;
  // LogLevel: debug, which the tests read the scheduler's answers from; the benches take warn,
  // the level a user's scheduler runs at.
  std::string log_level = "debug";
};

struct CapturedJob {
  std::string queue;
  int job_id = 0;
  std::string title;
  std::string user;
  int copies = 0;
  std::string options;
  std::string content_type;
  std::string data;
};

class PrivateCupsd {
 public:
  explicit PrivateCupsd(const CupsdOptions& options = {});
  ~PrivateCupsd();
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // What CUPS_SERVER holds (the local socket), the loopback port and the scheduler's folder.
  const std::string& server() const;
  int port() const;
  const std::filesystem::path& root() const;
  // The scheduler's process (its processor time counts the filters and backends it has reaped).
  pid_t pid() const;

  Result<void> add_ppd_queue(const std::string& name, const PpdQueueOptions& options = {});
  Result<void> add_queue_from_ppd(const std::string& name, const std::filesystem::path& ppd);
  Result<void> add_everywhere_queue(const std::string& name, const EverywhereQueueOptions& options = {});
  // A raw queue (documents pass unchanged) whose device is `device_uri`, e.g. an ipp:// printer.
  Result<void> add_device_queue(const std::string& name, const std::string& device_uri);
  // A driverless queue (lpadmin -m everywhere) for the IPP printer at `printer_uri`, once the
  // scheduler has made its driver from the printer's answers; its PPD is at queue_ppd(name).
  Result<void> add_driverless_queue(const std::string& name, const std::string& printer_uri);
  std::filesystem::path queue_ppd(const std::string& name) const;
  // The ippeveprinter address behind an Everywhere queue ("ipp://localhost:PORT/ipp/print"),
  // empty for other queues.
  std::string everywhere_printer_uri(const std::string& name) const;
  Result<void> delete_queue(const std::string& name);
  Result<void> set_default(const std::string& name);
  // cupsdisable / cupsenable: the queue holds its jobs (state "stopped") or prints again.
  Result<void> stop_queue(const std::string& name);
  Result<void> start_queue(const std::string& name);
  // cupsreject / cupsaccept.
  Result<void> reject_jobs(const std::string& name);
  Result<void> accept_jobs(const std::string& name);
  // Stops the scheduler's process (SIGSTOP) or lets it run on (SIGCONT): meanwhile requests wait
  // unanswered and documents sent to it unread.
  void freeze(bool frozen);

  // The jobs captured so far (PPD queues by job id, then Everywhere queues in arrival order).
  std::vector<CapturedJob> captured() const;
  // Waits until at least `count` jobs were captured.
  Result<std::vector<CapturedJob>> wait_for_jobs(size_t count, std::chrono::milliseconds timeout = kPatience) const;
  // Waits until the scheduler has no pending or processing job (so "nothing was printed" can
  // be checked without sleeping).
  Result<void> wait_until_idle(std::chrono::milliseconds timeout = kPatience) const;
  // The scheduler's error log, for failure messages.
  std::string error_log() const;
  // How far the scheduler's log reaches now, and the IPP operations it has answered beyond such
  // a point, in order ("Get-Printer-Attributes", "Create-Job", ...). A request is in the log
  // before its answer is sent.
  std::size_t log_size() const;
  std::vector<std::string> answered_since(std::size_t log_offset) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace zembrit::testing
