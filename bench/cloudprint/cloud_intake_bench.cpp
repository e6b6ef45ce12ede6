// A loopback Action Cable server sends N "jobs" messages of one job each, whose documents a
// loopback HTTP server serves; the cloud print service takes them in (database rows, blob names)
// and queues them. Prints the jobs per second that reached the print queue.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "async/channel.h"
#include "async/mutex.h"
#include "reactor/cloud_print_task.h"
#include "cloudprint/deps.h"
#include "context/context.h"
#include "database/database.h"
#include "log/filter.h"
#include "log/log.h"
#include "tests/support/background_runtime.h"
#include "tests/support/cable/cable_server.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

using namespace zembrit;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  // The program's default filter (debug); lines are formatted but no sink writes them.
  log::set_filter(log::Filter::for_program(""));
  testing::TempDir dir("zembrit-bench");
  testing::TestEngine engine(dir.path());
  // ZEMBRIT_BENCH_JOURNAL=delete: the rollback-journal mode the catalogue had before, measured on
  // the same disk by the same build.
  const char* journal = std::getenv("ZEMBRIT_BENCH_JOURNAL");
  const bool rollback = journal != nullptr && std::string_view(journal) == "delete";
  if (rollback) {
    auto lock = engine.db.lock();
    if (auto set = lock->execute("PRAGMA journal_mode = DELETE"); !set) {
      std::fprintf(stderr, "journal mode: %s\n", set.error().message.c_str());
      return 1;
    }
  }
  Printer printer;
  printer.name = "Bench";
  if (!database::save_printer(engine.db, printer)) return 1;

  testing::HttpServer files([](const auto&, auto& out) {
    out.reply(200, "OK", {{"Content-Type", "application/pdf"}}, "%PDF-1.4\n%%EOF\n");
  });
  testing::CableServer server;
  testing::BackgroundRuntime runtime(2);
  engine.token->set("bench");
  cloudprint::ServiceOptions options;
  options.timings.token_poll = 10ms;
  cloudprint::CloudPrintDeps deps{.endpoint = server.url(),
                                  .user_agent = std::string(user_agent_text()),
                                  .preference_dir = engine.folders.preference_dir,
                                  .blobs_dir = engine.folders.blobs_dir,
                                  .db = engine.db,
                                  .printers = engine.printers,
                                  .token = engine.token,
                                  .job_handling = engine.job_handling,
                                  .events = engine.events(),
                                  .jobs = engine.jobs.sender};
  reactor::cloud_print_task(std::move(deps), runtime.executor(), options);
  if (!server.wait_for_connections(1, 5s) || !server.wait_for_received(0, 1, 5s)) {
    std::fprintf(stderr, "no connection\n");
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= count; ++i) {
    server.send_text(fmt::format(
        R"({{"identifier":"{{\"channel\":\"CloudPrintChannel\"}}","message":{{"action":"jobs","payload":[{{"id":{},"title":"Job {}","printer_name":"Bench","document_url":"{}"}}]}}}})",
        i, i, files.url("/doc-" + std::to_string(i) + ".pdf")));
  }
  int received = 0;
  auto receiver = engine.jobs.receiver->blocking_lock();
  while (received < count) {
    if (receiver->blocking_receive()) ++received;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("cloud intake, journal %-6s %d jobs in %.3f s = %.0f jobs/s (one job per \"jobs\" message)\n",
              rollback ? "delete" : "wal", count, seconds, count / seconds);
  std::fflush(stdout);
  // The service loop runs for the life of the process, so no destructor runs: the temporary
  // folder is removed here.
  std::error_code ec;
  std::filesystem::remove_all(dir.path(), ec);
  std::_Exit(0);
}
