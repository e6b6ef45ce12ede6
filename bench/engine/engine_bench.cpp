// Whole print jobs through the job loop: each job is stored, queued, announced, run through the
// hooks, fetched from the blob folder, printed RAW to a queue of a private cupsd and recorded.
// The same small file is then sent N times with `lp -o raw` to the same queue. Reported: jobs per
// second and milliseconds per job for the loop without a script, the loop with a script that
// defines every hook, and lp; the ratio to lp and the hooks' cost per job.
//
//   engine_bench [N]      N jobs per case (default 200), three interleaved rounds
//   ENGINE_BENCH_PROFILE=1 engine_bench   the step timings (log lines) of five jobs
//   ENGINE_BENCH_CATALOGUE=1 engine_bench N   one round of the loop without a script: jobs/s
//   ZEMBRIT_BENCH_JOURNAL=delete ...     the catalogue in the rollback-journal mode it had before

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/channel.h"
#include "async/mutex.h"
#include "database/database.h"
#include "reactor/job_loop.h"
#include "tests/support/cupsd.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/job_deps.h"
#include "tests/support/test_engine.h"
#include "types/blob_store.h"
#include "types/events.h"
#include "types/url.h"

using namespace zembrit;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kAllHooks = R"(
export default {
  async created(job: any) {},
  async queue(job: any) {},
  async started(job: any) {},
  async fetch(job: any) {},
  async prepare(job: any) {},
  async completed(job: any) {},
  async error(job: any, text: string) {},
};
)";

const std::string kDocument = "^XA^FO50,50^A0N,40,40^FDShipping label 0001^FS^XZ\n";

// ZEMBRIT_BENCH_JOURNAL=delete puts the catalogue back into rollback-journal mode, so that both
// modes are measured on the same disk by the same build.
void use_bench_journal(const database::Database& db) {
  const char* journal = std::getenv("ZEMBRIT_BENCH_JOURNAL");
  if (journal == nullptr || std::string_view(journal) != "delete") return;
  auto lock = db.lock();
  if (auto set = lock->execute("PRAGMA journal_mode = DELETE"); !set)
    std::fprintf(stderr, "journal mode: %s\n", set.error().message.c_str());
}

double ms_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Counts the loop's own Completed and Failed events (the second one of each job).
class EndCounter {
 public:
  explicit EndCounter(async::BroadcastSender<AppEvent>& events) : rx_(events.subscribe()) {
    boost::asio::co_spawn(io_, loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EndCounter() {
    io_.stop();
    thread_.join();
  }
  bool wait(int ends, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return ends_ >= ends; });
  }
  int failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  boost::asio::awaitable<void> loop() {
    for (;;) {
      auto got = co_await rx_.receive();
      if (!got) continue;
      const auto* e = got->get_if<PrintJobEvent>();
      if (!e) continue;
      if (e->is<PrintJobEvent::Completed>() || e->is<PrintJobEvent::Failed>()) {
        std::lock_guard lock(mutex_);
        ++ends_;
        if (e->is<PrintJobEvent::Failed>()) ++failed_;
        cv_.notify_all();
      }
    }
  }
  async::BroadcastReceiver<AppEvent> rx_;
  boost::asio::io_context io_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int ends_ = 0;
  int failed_ = 0;
};

struct LoopFigures {
  double ms = 0;
  bool ok = false;
};

// N jobs through a fresh engine (own home, own loop); the time from the first send to the last
// job's recorded end.
LoopFigures run_loop(testing::PrivateCupsd& cups, int n, std::string_view script) {
  testing::TempDir home("zembrit-bench");
  testing::TestEngine engine(home.path());
  const auto& scripts_dir = engine.folders.scripts_dir;
  use_bench_journal(engine.db);
  std::filesystem::create_directories(scripts_dir);
  if (!script.empty()) testing::write_file(scripts_dir / "index.ts", script);
  testing::write_file(home / "label.prn", kDocument);
  auto document = document::from_url_or_path((home / "label.prn").string());
  if (!document || !document::store(*document, engine.folders.blobs_dir)) {
    std::fprintf(stderr, "blob store failed\n");
    return {};
  }
  document->mime_type = "application/vnd.cups-raw";
  std::vector<PrintJob> jobs;
  for (int i = 0; i < n; ++i) {
    PrintJob job;
    job.name = "bench " + std::to_string(i);
    job.printer_name = "Labels";
    job.status = "queued";
    job.via = "api";
    job.document = *document;
    if (!database::save_print_job(engine.db, job)) return {};
    jobs.push_back(std::move(job));
  }

  EndCounter ends(engine.event_sender);
  boost::asio::io_context io;
  std::string root = url::from_file_path(scripts_dir)->as_str();
  if (root.back() != '/') root += '/';
  boost::asio::co_spawn(io, reactor::run_job_loop(root, testing::job_loop_deps(engine)), boost::asio::detached);
  std::thread loop([&io] { io.run(); });

  // The worker and the hook script are loaded before the first job is timed: send one job
  // and wait for it.
  {
    PrintJob warm = jobs.back();
    jobs.pop_back();
    auto sender = engine.jobs.sender->blocking_lock();
    (void)sender->blocking_send(warm);
  }
  LoopFigures figures;
  if (ends.wait(2, std::chrono::seconds(60))) {
    const std::size_t before = cups.captured().size();
    const auto start = SteadyClock::now();
    {
      auto sender = engine.jobs.sender->blocking_lock();
      for (auto& job : jobs) (void)sender->blocking_send(job);
    }
    figures.ok = ends.wait(2 * n, std::chrono::seconds(600)) && ends.failed() == 0;
    figures.ms = ms_since(start);
    figures.ok = figures.ok && cups.wait_for_jobs(before + jobs.size(), std::chrono::seconds(120)).has_value();
  }
  io.stop();
  loop.join();
  return figures;
}

// `lp -o raw` N times, one after the other.
double run_lp(testing::PrivateCupsd& cups, const std::filesystem::path& file, int n, bool* ok) {
  const std::size_t before = cups.captured().size();
  const auto start = SteadyClock::now();
  *ok = true;
  for (int i = 0; i < n && *ok; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execlp("lp", "lp", "-d", "Labels", "-o", "raw", "-t", "bench", file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  const double ms = ms_since(start);
  *ok = *ok && cups.wait_for_jobs(before + static_cast<std::size_t>(n), std::chrono::seconds(120)).has_value();
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  testing::PrivateCupsd cups;
  if (!cups.ok() || !cups.add_ppd_queue("Labels")) {
    std::fprintf(stderr, "cupsd: %s\n", cups.error().c_str());
    return 1;
  }
  testing::TempDir files("zembrit-bench-lp");
  testing::write_file(files / "label.prn", kDocument);

  if (std::getenv("ENGINE_BENCH_PROFILE")) {
    testing::LogCapture logs;
    run_loop(cups, 5, "");
    for (const auto& line : logs.lines())
      if (line.find("elapsed") != std::string::npos || line.find("executed in") != std::string::npos)
        std::printf("%s\n", line.c_str());
    return 0;
  }
  if (std::getenv("ENGINE_BENCH_CATALOGUE")) {
    const auto figures = run_loop(cups, n, "");
    if (!figures.ok) return 1;
    const char* journal = std::getenv("ZEMBRIT_BENCH_JOURNAL");
    std::printf("job loop, no script, journal %-6s %8.1f jobs/s\n", journal ? journal : "wal",
                1000.0 * (n - 1) / figures.ms);
    return 0;
  }
  // Interleaved rounds, so that a slower or faster scheduler later in the run hits all cases.
  double plain = 0, hooks = 0, lp = 0;
  const int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    const auto a = run_loop(cups, n, "");
    const auto b = run_loop(cups, n, kAllHooks);
    bool lp_ok = false;
    const double c = run_lp(cups, files / "label.prn", n - 1, &lp_ok);
    if (!a.ok || !b.ok || !lp_ok) {
      std::fprintf(stderr, "round %d failed (loop %d, hooks %d, lp %d)\n%s\n", round, a.ok, b.ok, lp_ok,
                   cups.error_log().c_str());
      return 1;
    }
    plain += a.ms;
    hooks += b.ms;
    lp += c;
  }
  const double jobs = static_cast<double>(rounds) * (n - 1);
  const double per_plain = plain / jobs, per_hooks = hooks / jobs, per_lp = lp / jobs;
  std::printf("job loop, no script:      %8.1f jobs/s  %6.2f ms/job\n", 1000.0 / per_plain, per_plain);
  std::printf("job loop, every hook:     %8.1f jobs/s  %6.2f ms/job\n", 1000.0 / per_hooks, per_hooks);
  std::printf("lp -o raw:                %8.1f jobs/s  %6.2f ms/job\n", 1000.0 / per_lp, per_lp);
  std::printf("every hook / lp:          %8.2f (goal <= 1.5)\n", per_hooks / per_lp);
  std::printf("hook overhead per job:    %8.3f ms (7 hooks offered, 6 called)\n", per_hooks - per_plain);
  return per_hooks / per_lp <= 1.5 ? 0 : 2;
}
