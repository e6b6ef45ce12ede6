// The HTTP service on a loopback port with 20 printers, for load generators.
//
//   http_bench_server THREADS MODE DIR
//     THREADS  threads serving connections, each with its own event loop
//     MODE     job handling mode: silent or confirm (confirm saves jobs without queueing them)
//     DIR      working folder: the catalogue, the logs folder, and the files written for the
//              script: "port" (the bound port) and "printers.json" (the reply to GET
//              /api/printers, for the static server to serve)
// Logging is the program's: the daily file in DIR/logs with the ZEMBRIT_LOG filter (debug by
// default). Runs until killed.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/allocator.h"
#include "database/database.h"
#include "log/daily_file.h"
#include "platform/folders.h"
#include "tests/support/test_engine.h"
#include "webapp/deps_test_util.h"
#include "webapp/handlers.h"
#include "webapp/service.h"

using namespace zembrit;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s THREADS silent|confirm DIR\n", argv[0]);
    return 2;
  }
  allocator::tune();  // as the program does
  const int threads = std::max(1, std::atoi(argv[1]));
  const std::string mode = argv[2];
  const std::filesystem::path dir = argv[3];

  platform::ScopedKnownFolders no_known_folders{platform::unavailable_known_folders()};
  testing::TestEngine engine(dir);
  auto log_file = log::start_daily_log(engine.folders.logs_dir);
  if (!log_file) {
    std::fprintf(stderr, "log: %s\n", log_file.error().message.c_str());
    return 1;
  }
  (void)engine.job_handling->set(mode == "confirm" ? JobHandlingMode::Confirm : JobHandlingMode::Silent);
  for (int i = 0; i < 20; ++i) {
    Printer p;
    p.name = "Printer " + std::to_string(100 + i);
    p.model = "Generic PDF";
    p.path = "/printers/" + p.name;
    p.uri = "ipp://localhost:8631/printers/" + p.name;
    p.state = i % 4 == 0 ? "stopped" : "idle";
    p.media_supported = {"iso_a4_210x297mm", "na_letter_8.5x11in", "iso_a5_148x210mm"};
    p.uuid = "urn:uuid:00000000-0000-4000-8000-0000000000" + std::to_string(10 + i);
    auto saved = database::save_printer(engine.db, p);
    if (saved) engine.printers->upsert(*saved);
  }
  webapp::PrinterListCache cache;
  std::ofstream(dir / "printers.json", std::ios::binary) << webapp::printers(*engine.printers, cache).body;

  boost::asio::io_context io(1);
  webapp::ServeOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.threads = static_cast<unsigned>(threads);
  options.on_listening = [&dir](std::uint16_t port) {
    std::ofstream(dir / "port.tmp") << port << "\n";
    std::filesystem::rename(dir / "port.tmp", dir / "port");
  };
  auto service = webapp::serve(webapp::testing::engine_deps(engine), options);
  boost::asio::co_spawn(io, std::move(service), [](std::exception_ptr, Result<> served) {
    if (!served) std::fprintf(stderr, "serve: %s\n", served.error().message.c_str());
    std::exit(1);
  });
  io.run();
  return 0;
}
