// A large document through the job loop with a "prepare" hook that reads job.document.data: the
// time from queueing to printing and the memory it takes (peak RSS over the idle engine). The
// printing itself is a stand-in that only takes the bytes; the job loop, execution, the real
// script worker and the document store are the program's.
//
//   script_document_bench MEGABYTES

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/channel.h"
#include "async/mutex.h"
#include "database/database.h"
#include "ipp/message.h"
#include "reactor/job_loop.h"
#include "tests/support/temp_dir.h"
#include "tests/support/job_deps.h"
#include "tests/support/test_engine.h"
#include "types/blob_store.h"
#include "types/url.h"

namespace {

using namespace zembrit;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kHook = R"(
export default {
  async prepare(job: any) {
    zembrit.info(`prepare saw ${job.document.data?.length ?? "no"} bytes`);
  },
};
)";

// A line of /proc/self/status in MB ("VmRSS", "VmHWM").
double status_mb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::stol(argv[1]) : 100;
  testing::TempDir dir("zembrit-bench");
  testing::write_file(dir / "scripts" / "index.ts", kHook);
  testing::TestEngine engine(dir.path());
  const auto source = dir / "big.prn";
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    for (long i = 0; i < megabytes; ++i) out << block;
  }
  auto document = document::from_url_or_path(source.string());
  if (!document || !document::store(*document, engine.folders.blobs_dir)) {
    std::fprintf(stderr, "document could not be stored\n");
    return 1;
  }
  document->mime_type = "application/vnd.cups-raw";

  std::mutex mutex;
  std::condition_variable printed_cv;
  std::size_t printed = 0;
  reactor::JobLoopOptions options;
  options.print = [&](ipp::Message request) -> Result<ipp::Message> {
    std::lock_guard lock(mutex);
    printed = request.data.size();
    printed_cv.notify_all();
    return ipp::Message{};
  };
  std::string root = url::from_file_path(engine.folders.scripts_dir)->as_str();
  if (root.back() != '/') root += '/';
  boost::asio::io_context io;
  boost::asio::co_spawn(io, reactor::run_job_loop(root, testing::job_loop_deps(engine), options), boost::asio::detached);
  std::thread loop([&] { io.run(); });

  // A small job first: the worker is up and the script loaded when it has printed.
  std::int64_t last_id = 0;
  auto queue = [&](Document doc) {
    PrintJob job;
    job.name = "bench";
    job.printer_name = "Bench";
    job.document = std::move(doc);
    (void)database::save_print_job(engine.db, job);
    last_id = job.id;
    auto sender = engine.jobs.sender->blocking_lock();
    (void)sender->blocking_send(job);
  };
  auto wait_printed = [&](std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    bool ok = printed_cv.wait_for(lock, limit, [&] { return printed > 0; });
    std::size_t size = printed;
    printed = 0;
    return ok ? size : 0;
  };
  testing::write_file(dir / "warm.prn", "warm");
  auto warm = document::from_url_or_path((dir / "warm.prn").string());
  if (!warm || !document::store(*warm, engine.folders.blobs_dir)) {
    std::fprintf(stderr, "document could not be stored\n");
    return 1;
  }
  queue(*warm);
  if (wait_printed(std::chrono::seconds(60)) == 0) {
    auto row = database::get_print_job(engine.db, last_id);
    std::fprintf(stderr, "the warm-up job did not print: %s\n",
                 row && *row && (*row)->error ? (*row)->error->c_str() : "no error recorded");
    std::_Exit(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double idle = status_mb("VmRSS");
  const double peak_before = status_mb("VmHWM");

  const auto begin = SteadyClock::now();
  queue(*document);
  const std::size_t size = wait_printed(std::chrono::seconds(600));
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - begin).count();
  const double peak = status_mb("VmHWM");
  io.stop();
  loop.join();
  if (size != static_cast<std::size_t>(megabytes) << 20) {
    auto row = database::get_print_job(engine.db, last_id);
    std::fprintf(stderr, "the %ld MB job did not print whole (%zu bytes): %s\n", megabytes, size,
                 row && *row && (*row)->error ? (*row)->error->c_str() : "no error recorded");
    return 1;
  }
  std::printf("%ld MB document, prepare hook reading job.document.data: queued to printed in %.2f s\n", megabytes,
              seconds);
  // The goal holds for documents that go to the hooks without their data (the 100 MB run); one
  // given as a byte list costs 8 bytes of script heap per byte on top.
  std::printf("  RSS idle %.0f MB, peak %.0f MB (before the job %.0f MB): +%.0f MB = %.2fx the document%s\n", idle,
              peak, peak_before, peak - idle, (peak - idle) / static_cast<double>(megabytes),
              megabytes >= 100 ? " (goal <= 3x)" : "");
  return 0;
}
