// The job loop while its script runtime cannot run: jobs fail with the reason instead of printing
// without the user's hooks, the runtime is tried again after a growing pause, and a given-up
// runtime thread that ends lets the next job try at once. A fake script worker and a fake print
// function stand in for the runtime and the spooler; the pauses run on a manual clock.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/given_up_threads.h"
#include "database/database.h"
#include "executor/fake_worker_test_util.h"
#include "platform/folders.h"
#include "reactor/job_loop.h"
#include "tests/support/eventually.h"
#include "tests/support/job_deps.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "types/url.h"

namespace zembrit::reactor {
namespace {

constexpr std::string_view kGivenUp =
    "The script runtime stopped: a script blocked its thread for 35000 ms and did not return when it was stopped";
constexpr std::string_view kCannotStart =
    "The script runtime cannot start: 4 earlier script runtimes are still blocked by scripts that did not return when "
    "they were stopped";
constexpr std::string_view kRejected = "Uncaught (in promise) Error: this job must not print";

// The user's script as a fake: "prepare" gives its runtime up for a job named "block" and refuses
// a job whose name starts with "reject".
class ScriptLikeWorker : public executor::test::FakeWorker {
 public:
  ScriptLikeWorker(std::shared_ptr<DocumentMap> documents, std::function<void(std::string)> called)
      : FakeWorker(std::move(documents), {"prepare"}) {
    on("prepare", [this, called](FakeWorker&, const PrintJob& job) -> Result<void> {
      called(job.name);
      if (job.name == "block") {
        stop_reason_ = std::string(kGivenUp);
        return fail(std::string(kGivenUp));
      }
      if (job.name.starts_with("reject")) return fail(std::string(kRejected));
      return {};
    });
  }
  std::optional<std::string> stopped() override { return stop_reason_; }

 private:
  std::optional<std::string> stop_reason_;  // read and written on the loop's thread only
};

class WorkerKeeperTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::end_job_loop(engine, io, loop_thread); }

  // Starts the loop; the worker factory refuses with `refusal` while it is set.
  void start() {
    JobLoopOptions options;
    options.clock = clock;
    options.create_worker = [this](ops::ScriptDeps, std::string) -> boost::asio::awaitable<
                                                                     Result<std::shared_ptr<executor::ScriptWorker>>> {
      std::lock_guard lock(mutex);
      ++creations;
      if (refusal) co_return fail(*refusal);
      co_return std::make_shared<ScriptLikeWorker>(engine.documents, [this](std::string name) {
        std::lock_guard inner(mutex);
        prepared.push_back(std::move(name));
      });
    };
    options.print = [this](ipp::Message request) -> Result<ipp::Message> {
      ++printed;
      return ipp::Message::response(ipp::status::successful_ok, request.request_id);
    };
    std::string root = url::from_file_path(engine.folders.scripts_dir)->as_str();
    if (root.back() != '/') root += '/';
    boost::asio::co_spawn(
        io, run_job_loop(root, testing::job_loop_deps(engine), std::move(options)),
        boost::asio::detached);
    loop_thread = std::thread([this] { io.run(); });
  }

  void refuse(std::optional<std::string_view> text) {
    std::lock_guard lock(mutex);
    refusal = text ? std::optional<std::string>(*text) : std::nullopt;
  }
  int creations_so_far() {
    std::lock_guard lock(mutex);
    return creations;
  }
  std::vector<std::string> prepared_so_far() {
    std::lock_guard lock(mutex);
    return prepared;
  }

  // Queues a job named `name` and returns "status|error" once the loop has recorded it.
  std::string run(const std::string& name) {
    const auto blob = engine.folders.blobs_dir / (name + ".txt");
    testing::write_file(blob, "text of " + name);
    PrintJob job;
    job.name = name;
    job.printer_name = "Office";
    job.status = "queued";
    job.via = "api";
    job.document.url = url::from_file_path(blob)->as_str();
    job.document.path = name + ".txt";
    EXPECT_TRUE(database::save_print_job(engine.db, job));
    {
      auto sender = engine.jobs.sender->blocking_lock();
      EXPECT_TRUE(sender->blocking_send(job));
    }
    std::string outcome;
    EXPECT_TRUE(testing::eventually([&] {
      auto stored = database::get_print_job(engine.db, job.id);
      if (!stored || !*stored || ((*stored)->status != "completed" && (*stored)->status != "failed")) return false;
      outcome = (*stored)->status + "|" + (*stored)->error.value_or("");
      return true;
    })) << logs.text();
    return outcome;
  }

  platform::ScopedKnownFolders no_folders{platform::unavailable_known_folders()};
  testing::TempDir dir;
  testing::TestEngine engine{dir.path()};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  testing::LogCapture logs;
  boost::asio::io_context io;
  std::thread loop_thread;
  std::atomic<int> printed{0};

  std::mutex mutex;
  std::optional<std::string> refusal;
  int creations = 0;
  std::vector<std::string> prepared;
};

const std::string kFailedGivenUp = "failed|" + std::string(kGivenUp);
const std::string kFailedCannotStart = "failed|" + std::string(kCannotStart);

TEST_F(WorkerKeeperTest, WhileNoRuntimeCanStartEveryJobFailsAndAnEndedThreadLetsTheNextJobTryAtOnce) {
  start();
  EXPECT_EQ(run("block"), kFailedGivenUp);
  ASSERT_EQ(creations_so_far(), 1);

  // The blocked runtimes are too many: no fresh one starts.
  refuse(kCannotStart);
  EXPECT_EQ(run("reject 1"), kFailedCannotStart);
  EXPECT_EQ(creations_so_far(), 2);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to create the script worker (" + std::string(kCannotStart) +
                                                   "): next attempt in 1 s"))
      << logs.text();
  // Within the pause: no attempt, and still no job without its hooks.
  EXPECT_EQ(run("reject 2"), kFailedCannotStart);
  EXPECT_EQ(run("ordinary 1"), kFailedCannotStart);
  EXPECT_EQ(creations_so_far(), 2);
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(run("reject 3"), kFailedCannotStart);
  EXPECT_EQ(creations_so_far(), 3);
  EXPECT_TRUE(logs.contains(log::Level::Error, "next attempt in 2 s")) << logs.text();

  // A blocked thread returns: within the pause, the next job starts a runtime and runs its hooks.
  refuse(std::nullopt);
  given_up_threads::add();
  given_up_threads::end();
  EXPECT_EQ(run("reject 4"), "failed|" + std::string(kRejected));
  EXPECT_EQ(creations_so_far(), 4);
  EXPECT_EQ(run("ordinary 2"), "completed|");
  EXPECT_EQ(prepared_so_far(), (std::vector<std::string>{"block", "reject 4", "ordinary 2"}));
  EXPECT_EQ(printed.load(), 1);
}

TEST_F(WorkerKeeperTest, AFirstWorkerThatCannotBeMadeFailsTheJobsUntilOneIs) {
  refuse("Failed to load the module lib/libzembrit-script.so: not found");
  start();
  const std::string failed = "failed|Failed to load the module lib/libzembrit-script.so: not found";
  // The first job tries again at once, the next ones after the pause.
  EXPECT_EQ(run("ordinary 1"), failed);
  EXPECT_EQ(creations_so_far(), 2);
  refuse(std::nullopt);
  EXPECT_EQ(run("ordinary 2"), failed);
  EXPECT_EQ(creations_so_far(), 2);
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(run("ordinary 3"), "completed|");
  EXPECT_EQ(prepared_so_far(), (std::vector<std::string>{"ordinary 3"}));
  EXPECT_EQ(printed.load(), 1);
}

}  // namespace
}  // namespace zembrit::reactor
