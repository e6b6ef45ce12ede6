// Get-Printer-Attributes over one keep-alive connection: our IPP endpoint (behind the HTTP
// listener, description from the 900 s cache) against the ippeveprinter behind the same queue.
// Then Print-Job of a 1 MB PDF: the time until the stored row exists (the answer is sent after
// the row is saved and the job queued).

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "async/channel.h"
#include "async/mutex.h"
#include "database/database.h"
#include "platform/folders.h"
#include "tests/support/cupsd.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "webapp/deps.h"
#include "webapp/deps_test_util.h"
#include "webapp/ipp_test_util.h"
#include "webapp/service.h"

using namespace zembrit;
using Steady = std::chrono::steady_clock;

namespace {

// Each Get-Printer-Attributes rate is measured over this window: attribute_rate counts the
// requests that finish inside it.
constexpr auto kRun = std::chrono::seconds(3);

// A printer URI split by target_of: host and port to connect to, resource as the HTTP path for
// each request, and the whole URI kept for the printer-uri attribute.
struct Target {
  std::string host;
  int port;
  std::string resource;
  std::string uri;
};

Target target_of(const std::string& uri) {
  char scheme[32], user[64], host[256], resource[512];
  int port = 0;
  httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof scheme, user, sizeof user, host, sizeof host, &port,
                  resource, sizeof resource);
  return {host, port, resource, uri};
}

// Requests per second of Get-Printer-Attributes (all attributes) on one connection.
double attribute_rate(const Target& t) {
  // Plain HTTP with a 5000 ms timeout. A failed connect gives a rate of 0, which the printed ratio
  // turns into 0.
  http_t* http = httpConnect2(t.host.c_str(), t.port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (!http) {
    std::fprintf(stderr, "cannot connect to %s\n", t.uri.c_str());
    return 0;
  }
  // One request asking for all attributes on the shared connection; true only when the answer's
  // status is successful-ok.
  auto once = [&] {
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, t.uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
    ipp_t* response = cupsDoRequest(http, request, t.resource.c_str());
    bool ok = response && ippGetStatusCode(response) == IPP_STATUS_OK;
    ippDelete(response);
    return ok;
  };
  // These 20 requests are neither timed nor checked, so the connection and the endpoint's
  // description cache are in use before counting starts.
  for (int i = 0; i < 20; ++i) once();  // warm: connection, cache
  long n = 0;
  const auto start = Steady::now();
  // The first failed request ends the run. The seconds are still taken to the real end, so the
  // rate counts only the successes, e.g. 6,000 requests in 3.0 s gives 2,000 requests/s.
  while (Steady::now() - start < kRun) {
    if (!once()) {
      std::fprintf(stderr, "request failed at %s: %s\n", t.uri.c_str(), cupsLastErrorString());
      break;
    }
    ++n;
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  httpClose(http);
  return n / seconds;
}

}  // namespace

int main() {
  platform::ScopedKnownFolders no_folders{platform::unavailable_known_folders()};
  zembrit::testing::PrivateCupsd cups;
  // Without the private scheduler and its "Eve" everywhere queue there is nothing to compare
  // against, so the benchmark exits with 1.
  if (!cups.ok() || !cups.add_everywhere_queue("Eve")) {
    std::fprintf(stderr, "private cupsd failed: %s\n", cups.error().c_str());
    return 1;
  }
  zembrit::testing::TempDir dir;
  zembrit::testing::TestEngine engine(dir.path());

  // The saved printer points at the everywhere queue's URI and is shared as "Eve", the name in the
  // /printers/Eve path used below.
  const Printer eve = webapp::testing::saved_printer(engine.db, "Eve", cups.everywhere_printer_uri("Eve"));
  webapp::testing::share(engine.shared_printers, webapp::testing::shared_service("Eve", eve));

  // Nobody runs the job loop here: take the queued jobs off the queue.
  std::thread drain([receiver = engine.jobs.receiver] {
    // The loop holds the receiver's lock and ends only when blocking_receive returns false. main
    // never waits for that, hence the detach.
    auto rx = receiver->blocking_lock();
    while (rx->blocking_receive()) {
    }
  });
  drain.detach();

  // The concurrency hint of 2 matches the two threads that run this context.
  boost::asio::io_context io{2};
  std::promise<std::uint16_t> listening;
  auto bound = listening.get_future();
  webapp::ServeOptions options;
  options.address = "127.0.0.1";
  // Port 0 lets the system pick one; on_listening hands it over through the promise, and
  // bound.get() blocks until the listener is up.
  options.port = 0;
  options.on_listening = [&listening](std::uint16_t port) { listening.set_value(port); };
  boost::asio::co_spawn(io, webapp::serve(webapp::testing::engine_deps(engine), options),
                        [](std::exception_ptr, Result<>) {});
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  const std::uint16_t port = bound.get();

  const Target ours = target_of("ipp://127.0.0.1:" + std::to_string(port) + "/printers/Eve");
  const Target theirs = target_of(eve.uri);
  // The two rates are measured one after the other, ours first, never at the same time.
  const double our_rate = attribute_rate(ours);
  const double their_rate = attribute_rate(theirs);
  std::printf("Get-Printer-Attributes, one keep-alive connection, %lld s each:\n",
              static_cast<long long>(kRun.count()));
  std::printf("  zembrit endpoint   %10.0f requests/s\n", our_rate);
  std::printf("  ippeveprinter      %10.0f requests/s\n", their_rate);
  // The goal is only printed: the exit code does not depend on it.
  std::printf("  ratio              %10.2f (goal >= 1)\n", their_rate > 0 ? our_rate / their_rate : 0.0);

  // Print-Job of a 1 MB PDF until its row exists.
  std::string pdf = zembrit::testing::make_pdf({zembrit::testing::PdfPageSpec(612, 792, "")});
  // The space count brings the file to exactly 1024 * 1024 bytes.
  pdf.insert(pdf.size() - 6, std::string(1024 * 1024 - pdf.size(), ' '));  // padding before %%EOF
  const auto pdf_path = dir / "big.pdf";
  zembrit::testing::write_file(pdf_path, pdf);
  http_t* http = httpConnect2(ours.host.c_str(), ours.port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  std::vector<double> ms;
  // 30 jobs are sent on one connection; the timer spans the upload, the answer and the database
  // lookup.
  for (int i = 0; i < 30; ++i) {
    ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, ours.uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
    const auto start = Steady::now();
    ipp_t* response = cupsDoFileRequest(http, request, ours.resource.c_str(), pdf_path.c_str());
    // A missing answer gives job id 0, which the row check below then reports as a failure and
    // exits with 1.
    const int id = response ? ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0) : 0;
    ippDelete(response);
    auto row = database::get_print_job(engine.db, id);
    const auto end = Steady::now();
    if (!row || !*row) {
      std::fprintf(stderr, "Print-Job %d stored no row: %s\n", i, cupsLastErrorString());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  httpClose(http);
  // After sorting, 30 samples give index 15 as the median (the upper of the two middle ones), the
  // front as best and the back as worst.
  std::sort(ms.begin(), ms.end());
  std::printf("Print-Job of a %zu-byte PDF to its stored row: median %.1f ms, best %.1f ms, worst %.1f ms\n",
              pdf.size(), ms[ms.size() / 2], ms.front(), ms.back());
  // Stopping the context makes run() return in both threads so they can be joined.
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
