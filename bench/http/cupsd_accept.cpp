// The anchor for print submissions: a private cupsd accepting one document over and over
// through IPP Print-Job, from one libcups client loop.
//
//   cupsd_accept FILE SECONDS
//     FILE     the document (sent as application/pdf)
//     SECONDS  how long the loop runs (it also stops after 400 jobs: cupsd keeps at most 500)
// The queue is a raw queue that holds its jobs (stopped), so what is measured is the scheduler
// taking the request and spooling the document, not printing it. Prints "jobs/s N (...)" and,
// last, the CPU time the scheduler spent per job in milliseconds.

#include <cups/cups.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/support/cupsd.h"

using namespace zembrit;

namespace {

// User and system clock ticks of this process's child named "cupsd"; -1 when there is none.
long cupsd_ticks() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != "cupsd")
      continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long parent = 0, utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
      if (i == 4) parent = std::stol(field);
      if (i == 14) utime = std::stol(field);
      if (i == 15) {
        stime = std::stol(field);
        break;
      }
    }
    if (parent == ::getpid()) return utime + stime;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE SECONDS\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const double seconds = std::atof(argv[2]);
  if (document.empty() || seconds <= 0) {
    std::fprintf(stderr, "no document or no time\n");
    return 2;
  }

  testing::PrivateCupsd cups;
  if (!cups.ok()) {
    std::fprintf(stderr, "cupsd: %s\n", cups.error().c_str());
    return 1;
  }
  const std::string device = "capture:" + (cups.root() / "capture").string();
  if (auto added = cups.add_device_queue("Anchor", device); !added) {
    std::fprintf(stderr, "queue: %s\n", added.error().message.c_str());
    return 1;
  }
  if (auto stopped = cups.stop_queue("Anchor"); !stopped) {
    std::fprintf(stderr, "stop: %s\n", stopped.error().message.c_str());
    return 1;
  }

  http_t* http = httpConnect2("127.0.0.1", cups.port(), nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000, nullptr);
  if (!http) {
    std::fprintf(stderr, "no connection to cupsd\n");
    return 1;
  }
  const std::string uri = "ipp://127.0.0.1:" + std::to_string(cups.port()) + "/printers/Anchor";
  const long ticks_before = cupsd_ticks();
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  int jobs = 0;
  while (jobs < 400 && elapsed() < seconds) {
    ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "bench");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "bench");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
    http_status_t status = cupsSendRequest(http, request, "/printers/Anchor", ippLength(request) + document.size());
    if (status == HTTP_STATUS_CONTINUE) status = cupsWriteRequestData(http, document.data(), document.size());
    ippDelete(request);
    ipp_t* response = cupsGetResponse(http, "/printers/Anchor");
    const bool ok = response && ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING;
    if (!ok) {
      std::fprintf(stderr, "Print-Job failed: %s\n", cupsLastErrorString());
      ippDelete(response);
      httpClose(http);
      return 1;
    }
    ippDelete(response);
    ++jobs;
  }
  const double took = elapsed();
  const long ticks = cupsd_ticks() - ticks_before;
  httpClose(http);
  std::printf("jobs/s %.1f (%d jobs in %.2f s), cupsd CPU ms a job %.2f\n", jobs / took, jobs, took,
              ticks_before < 0 || jobs == 0 ? 0.0 : ticks * 1000.0 / double(::sysconf(_SC_CLK_TCK)) / jobs);
  return 0;
}
