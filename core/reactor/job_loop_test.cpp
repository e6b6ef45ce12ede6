// The job loop end to end: the engine's pieces in a temporary home, a private cupsd with a
// capture backend, jobs put on the print queue as producers do; the events, hooks, rows and
// printed bytes that come out.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "async/channel.h"
#include "async/mutex.h"
#include "database/database.h"
#include "executor/job_control.h"
#include "platform/folders.h"
#include "reactor/job_loop.h"
#include "reactor/kept_outcomes.h"
#include "reactor/script_worker.h"
#include "tests/support/eventually.h"
#include "tests/support/cupsd.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/pwg_raster.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/support/job_deps.h"
#include "tests/support/test_engine.h"
#include "types/blob_store.h"
#include "types/events.h"
#include "types/url.h"
#include "webapp/deps_test_util.h"
#include "webapp/http_test_util.h"
#include "webapp/service.h"
#include "winprint/image.h"
#include "winprint/print_job.h"
#include "winprint/print_test_util.h"

namespace zembrit::reactor {
namespace {


// Every event of the engine, collected on a thread of its own.
class EventRecorder {
 public:
  explicit EventRecorder(async::BroadcastSender<AppEvent>& events) : rx_(events.subscribe()) {
    boost::asio::co_spawn(io_, loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EventRecorder() {
    io_.stop();
    thread_.join();
  }
  // Waits until `count` events about job `id` ended it (Completed or Failed).
  bool wait_for_ends(std::int64_t id, std::size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ends(id) >= count; });
  }
  std::vector<PrintJobEvent> of(std::int64_t id) {
    std::lock_guard lock(mutex_);
    std::vector<PrintJobEvent> out;
    for (const auto& e : events_) {
      if (job_id(e) == id) out.push_back(e);
    }
    return out;
  }

  static std::int64_t job_id(const PrintJobEvent& e) {
    if (auto* c = e.get_if<PrintJobEvent::Created>()) return c->job.id;
    if (auto* s = e.get_if<PrintJobEvent::StatusChanged>()) return s->job_id;
    if (auto* c = e.get_if<PrintJobEvent::Completed>()) return c->job_id;
    if (auto* f = e.get_if<PrintJobEvent::Failed>()) return f->job_id;
    if (auto* c = e.get_if<PrintJobEvent::Canceled>()) return c->job_id;
    return -1;
  }

 private:
  std::size_t ends(std::int64_t id) const {
    std::size_t n = 0;
    for (const auto& e : events_) {
      if (job_id(e) == id && (e.is<PrintJobEvent::Completed>() || e.is<PrintJobEvent::Failed>())) ++n;
    }
    return n;
  }
  boost::asio::awaitable<void> loop() {
    for (;;) {
      auto got = co_await rx_.receive();
      if (!got) {
        if (got.error().kind == async::ReceiveError::Kind::Closed) co_return;
        continue;
      }
      if (auto* e = got->get_if<PrintJobEvent>()) {
        std::lock_guard lock(mutex_);
        events_.push_back(*e);
        cv_.notify_all();
      }
    }
  }

  // The context outlives the receiver, whose end cancels its wait on the context.
  boost::asio::io_context io_;
  async::BroadcastReceiver<AppEvent> rx_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<PrintJobEvent> events_;
};

class JobLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cups_ = new testing::PrivateCupsd();
    ASSERT_TRUE(cups_->ok()) << cups_->error();
    ASSERT_TRUE(cups_->add_ppd_queue("Office"));
    ASSERT_TRUE(cups_->add_ppd_queue("Zebra_ZD420"));
    ASSERT_TRUE(cups_->add_ppd_queue("Büro%41"));
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }

  void SetUp() override {
    winprint::test::use_built_pdfium();
    recorder = std::make_unique<EventRecorder>(engine.event_sender);
  }
  void TearDown() override { testing::end_job_loop(engine, io, loop_thread); }

  // Writes the hook script index.ts (unless empty) and starts the loop with the real worker.
  void start(std::string_view script, JobLoopOptions options = {}) {
    const auto& scripts_dir = engine.folders.scripts_dir;
    if (!script.empty()) testing::write_file(scripts_dir / "index.ts", script);
    std::filesystem::create_directories(scripts_dir);
    std::string root = url::from_file_path(scripts_dir)->as_str();
    if (root.back() != '/') root += '/';
    boost::asio::co_spawn(io, run_job_loop(root, testing::job_loop_deps(engine, endpoint), std::move(options)),
                          boost::asio::detached);
    loop_thread = std::thread([this] { io.run(); });
  }

  // Starts the loop on `clock` with no script; a write that meets a lock fails at once instead of
  // after the five-second busy wait.
  void start_meeting_locks_at_once(std::shared_ptr<ManualClock> clock) {
    JobLoopOptions options;
    options.clock = std::move(clock);
    start("", options);
    auto lock = engine.db.lock();
    ASSERT_EQ(sqlite3_busy_timeout(lock->handle(), 20), SQLITE_OK);
  }

  // The hooks the script reported ("event id [extra]"), in order.
  std::vector<std::string> hooks() const {
    std::vector<std::string> out;
    for (const auto& m : logs.messages()) {
      if (m.starts_with("hook ")) out.push_back(m.substr(5));
    }
    return out;
  }

  // Saves a job for `printer` whose document is `content` (stored in the blob folder under a
  // name ending in `suffix`) and queues it.
  PrintJob submit(const std::string& printer, std::string_view content, const std::string& suffix,
                  std::string status = "pending", std::string mime_type = "", std::string name = "") {
    PrintJob job = stored(printer, content, suffix, std::move(status), std::move(mime_type), std::move(name));
    queue(job);
    return job;
  }
  // The same, not queued yet.
  PrintJob stored(const std::string& printer, std::string_view content, const std::string& suffix,
                  std::string status = "pending", std::string mime_type = "", std::string name = "") {
    const auto source = dir / ("upload-" + std::to_string(++uploads) + suffix);
    testing::write_file(source, content);
    auto document = document::from_url_or_path(source.string());
    EXPECT_TRUE(document) << document.error().message;
    EXPECT_TRUE(document::store(*document, engine.folders.blobs_dir));
    PrintJob job;
    job.name = name.empty() ? "job " + std::to_string(uploads) : name;
    job.printer_name = printer;
    job.status = std::move(status);
    job.via = "api";
    job.document = *document;
    if (!mime_type.empty()) job.document.mime_type = mime_type;
    EXPECT_TRUE(database::save_print_job(engine.db, job));
    return job;
  }
  void queue(const PrintJob& job) {
    auto sender = engine.jobs.sender->blocking_lock();
    EXPECT_TRUE(sender->blocking_send(job));
  }

  std::string row(std::int64_t id, const std::string& columns) {
    auto out = testing::sqlite3_cli(engine.folders.db_path,
                                    "SELECT " + columns + " FROM print_jobs WHERE id = " + std::to_string(id) + ";");
    EXPECT_EQ(out.exit_code, 0) << out.err;
    if (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
  }

  std::vector<testing::CapturedJob> printed_after(std::size_t before, std::size_t count = 1) {
    auto captured = cups_->wait_for_jobs(before + count, std::chrono::seconds(60));
    EXPECT_TRUE(captured) << captured.error().message << cups_->error_log();
    if (!captured) return {};
    return {captured->begin() + static_cast<std::ptrdiff_t>(before), captured->end()};
  }

  static testing::PrivateCupsd* cups_;
  platform::ScopedKnownFolders no_folders{platform::unavailable_known_folders()};
  testing::TempDir dir;
  testing::TestEngine engine{dir.path()};
  // The cloud service the loop reports to; set before start().
  std::string endpoint{kWebServiceEndpoint};
  std::unique_ptr<EventRecorder> recorder;
  testing::LogCapture logs;
  boost::asio::io_context io;
  std::thread loop_thread;
  int uploads = 0;
};

testing::PrivateCupsd* JobLoop::cups_ = nullptr;

std::vector<std::string> kinds(const std::vector<PrintJobEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.is<PrintJobEvent::Created>()) out.push_back("Created");
    if (auto* s = e.get_if<PrintJobEvent::StatusChanged>()) out.push_back("StatusChanged " + s->status);
    if (e.is<PrintJobEvent::Completed>()) out.push_back("Completed");
    if (auto* f = e.get_if<PrintJobEvent::Failed>()) out.push_back("Failed " + f->error);
    if (e.is<PrintJobEvent::Canceled>()) out.push_back("Canceled");
  }
  return out;
}

// Every hook reports itself; "error" with its extra text.
constexpr std::string_view kReportingScript = R"(
const report = (event: string, job: any, extra?: string) =>
  zembrit.info(`hook ${event} ${job.id}` + (extra ? ` ${extra}` : ""));
export default {
  async created(job: any) { report("created", job); },
  async queue(job: any) { report("queue", job); },
  async started(job: any) { report("started", job); },
  async fetch(job: any) { report("fetch", job); },
  async prepare(job: any) { report("prepare", job); },
  async completed(job: any) { report("completed", job); },
  async error(job: any, text: string) { report("error", job, text); },
};
)";

std::vector<std::string> one_job(std::int64_t id, std::initializer_list<const char*> events) {
  std::vector<std::string> out;
  for (const char* e : events) out.push_back(fmt::format("{} {}", e, id));
  return out;
}

TEST_F(JobLoop, DocumentsOfEveryKindArePrintedAndRecorded) {
  start(kReportingScript);
  const std::string raw("\x01\x02\x80\x81\xfe raw bytes", 15);
  const std::string pdf = testing::make_pdf({{595, 842, "0 0 1 rg 100 100 200 200 re f"}, {595, 842, ""}});
  auto png = winprint::encode_image(winprint::test::solid(4, 4, 255, 0, 0), ".png");
  ASSERT_TRUE(png);
  const std::string png_text(png->begin(), png->end());
  const std::string zpl = "^XA^FO20,20^FDlabel^FS^XZ";
  const std::string label_pdf = testing::make_pdf({{288, 432, "0 0 0 rg 36 36 100 100 re f"}});

  struct Case {
    std::string printer;
    std::string content;
    std::string suffix;
    std::string mime;
    std::int64_t pages;
  } cases[] = {
      {"Office", raw, ".prn", "application/octet-stream", 1},  // no signature: keeps its type, goes raw
      {"Office", pdf, ".pdf", "application/pdf", 2},
      {"Office", png_text, ".png", "image/png", 1},
      {"Office", zpl, ".zpl", "application/vnd.cups-raw", 1},
      {"Zebra_ZD420", label_pdf, ".pdf", "application/pdf", 1},
  };
  std::vector<std::string> expected_hooks;
  for (const auto& c : cases) {
    const std::size_t before = cups_->captured().size();
    PrintJob job = submit(c.printer, c.content, c.suffix, "pending", c.suffix == ".prn" ? c.mime : "");
    ASSERT_TRUE(recorder->wait_for_ends(job.id, 2)) << c.suffix << logs.text();
    EXPECT_EQ(kinds(recorder->of(job.id)),
              (std::vector<std::string>{"Created", "StatusChanged queued", "StatusChanged processing", "Completed",
                                        "Completed"}))
        << c.suffix;
    EXPECT_EQ(row(job.id, "status, error IS NULL, pages, document_mime_type"),
              fmt::format("completed|1|{}|{}", c.pages, c.mime));
    auto jobs = printed_after(before);
    ASSERT_EQ(jobs.size(), 1u) << c.suffix;
    EXPECT_EQ(jobs[0].queue, c.printer);
    if (c.suffix == ".prn" || c.suffix == ".zpl") {
      EXPECT_EQ(jobs[0].data, c.content);
    } else if (c.printer == "Zebra_ZD420") {
      EXPECT_TRUE(jobs[0].data.starts_with("^XA")) << jobs[0].data.substr(0, 40);
    } else {
      const auto pages = testing::read_raster(jobs[0].data);
      EXPECT_EQ(pages.size(), static_cast<std::size_t>(c.pages)) << c.suffix;
    }
    {
      // The document stays in the map for scripts, without its bytes.
      std::lock_guard lock(engine.documents->mutex);
      ASSERT_TRUE(engine.documents->map.contains(job.id));
      EXPECT_FALSE(engine.documents->map.at(job.id).data);
    }
    for (auto& h : one_job(job.id, {"created", "queue", "started", "fetch", "prepare", "completed"}))
      expected_hooks.push_back(h);
  }
  EXPECT_EQ(hooks(), expected_hooks);
}

// A job canceled while it waits on the print queue is passed over when it comes off it: no hook
// runs for it and nothing is printed; the job behind it prints as usual. Once the loop has
// taken a job, a cancel no longer reaches it.
TEST_F(JobLoop, AJobCanceledOnTheQueueIsPassedOverWithoutHooks) {
  start(kReportingScript);
  const std::string pdf = testing::make_pdf({{595, 842, "0 0 1 rg 100 100 200 200 re f"}});
  const std::size_t before = cups_->captured().size();
  PrintJob canceled = stored("Office", pdf, ".pdf", "queued");
  PrintJob printed = stored("Office", pdf, ".pdf", "queued");
  auto outcome = executor::cancel_job(engine.db, engine.events(), canceled.id);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, executor::CancelOutcome::Canceled);
  queue(canceled);
  queue(printed);
  ASSERT_TRUE(recorder->wait_for_ends(printed.id, 2)) << logs.text();
  EXPECT_EQ(row(canceled.id, "status"), "canceled");
  EXPECT_EQ(kinds(recorder->of(canceled.id)), (std::vector<std::string>{"Canceled"}));
  for (const std::string& hook : hooks()) EXPECT_FALSE(hook.ends_with(" " + std::to_string(canceled.id))) << hook;
  EXPECT_TRUE(logs.contains(log::Level::Info, fmt::format("Print job {} was canceled before it started; not printed", canceled.id)));
  EXPECT_EQ(row(printed.id, "status"), "completed");
  EXPECT_EQ(printed_after(before).size(), 1u);
  // Ended: a cancel leaves it as it is.
  auto late = executor::cancel_job(engine.db, engine.events(), printed.id);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, executor::CancelOutcome::Ended);
  EXPECT_EQ(row(printed.id, "status"), "completed");
}

TEST_F(JobLoop, AFailedPrintIsRecordedWithItsErrorAndTheOtherColumnsKept) {
  start(kReportingScript);
  PrintJob job = submit("No such queue", "data", ".txt");
  ASSERT_TRUE(recorder->wait_for_ends(job.id, 2));
  // The spooler's own reason is kept after the status code.
  const std::string error = "IPP status code: ServerErrorInternalError: The printer or class does not exist.";
  EXPECT_EQ(kinds(recorder->of(job.id)),
            (std::vector<std::string>{"Created", "StatusChanged queued", "StatusChanged processing",
                                      "Failed " + error, "Failed " + error}));
  EXPECT_EQ(row(job.id, "status, error, pages, name"), "failed|" + error + "|0|job 1");
  auto expected = one_job(job.id, {"created", "queue", "started", "fetch", "prepare"});
  expected.push_back(fmt::format("error {} {}", job.id, error));
  EXPECT_EQ(hooks(), expected);
}

TEST_F(JobLoop, FailuresBeforePrintingAndFailingLoopHooks) {
  start(R"(
export default {
  async created(job: any) { throw new Error("created refused"); },
  queue(job: any) { return Promise.reject(new Error("queue refused")); },
  async error(job: any, text: string) { zembrit.info(`hook error ${job.id} ${text}`); },
};
)");
  // A failing "created" or "queue" hook does not stop the job.
  const std::size_t before = cups_->captured().size();
  PrintJob printed = submit("Office", "still printed", ".txt");
  ASSERT_TRUE(recorder->wait_for_ends(printed.id, 2));
  EXPECT_EQ(row(printed.id, "status"), "completed");
  EXPECT_EQ(printed_after(before).at(0).data, "still printed");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Error in created handler: ")) << logs.text();
  EXPECT_TRUE(logs.contains(log::Level::Error, "Error in queue handler: ")) << logs.text();

  // A document that cannot be fetched fails once, from the loop, without the "error" hook.
  PrintJob missing;
  missing.printer_name = "Office";
  missing.document = Document{"file:///nowhere.pdf", "nowhere.pdf", std::nullopt, "application/pdf"};
  ASSERT_TRUE(database::save_print_job(engine.db, missing));
  queue(missing);
  ASSERT_TRUE(recorder->wait_for_ends(missing.id, 1));
  const std::string error = "Failed to read file: `" + (engine.folders.blobs_dir / "nowhere.pdf").string() + "'";
  EXPECT_EQ(row(missing.id, "status, error"), "failed|" + error);
  EXPECT_EQ(kinds(recorder->of(missing.id)).back(), "Failed " + error);
  EXPECT_EQ(kinds(recorder->of(missing.id)).size(), 4u);
  EXPECT_TRUE(hooks().empty());
}

TEST_F(JobLoop, JobsRunInQueueOrderAndHookChangesReachThePrinter) {
  start(R"(
export default {
  async started(job: any) {
    if (job.name === "job 2") zembrit.set_print_options({ ...zembrit.get_print_options(), copies: 2 });
  },
  async prepare(job: any) {
    // Options changed this late do not reach the printer.
    zembrit.set_print_options({ ...zembrit.get_print_options(), copies: 5 });
  },
};
)");
  const std::size_t before = cups_->captured().size();
  std::vector<PrintJob> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(submit("Büro%41", "doc " + std::to_string(i), ".txt", "queued"));
  ASSERT_TRUE(recorder->wait_for_ends(jobs.back().id, 2)) << logs.text();
  auto printed = printed_after(before, 4);
  ASSERT_EQ(printed.size(), 4u);
  EXPECT_EQ(printed[0].data, "doc 0");
  EXPECT_EQ(printed[1].data, "doc 1");
  EXPECT_EQ(printed[2].data, "doc 1");
  EXPECT_EQ(printed[3].data, "doc 2");
  EXPECT_EQ(printed[0].queue, "Büro%41");
  EXPECT_EQ(row(jobs[1].id, "status, options_copies"), "completed|2");
}

TEST_F(JobLoop, WithoutAScriptAResultThatCannotBeRecordedIsLoggedAndTheLoopGoesOn) {
  start("");
  const std::size_t before = cups_->captured().size();
  // A job the database does not know: saving it as completed fails.
  PrintJob ghost;
  ghost.id = 999;
  ghost.printer_name = "Office";
  testing::write_file(engine.folders.blobs_dir / "ghost.txt", "ghost");
  ghost.document = Document{"file://" + (engine.folders.blobs_dir / "ghost.txt").string(), "ghost.txt", std::nullopt, ""};
  queue(ghost);
  ASSERT_TRUE(recorder->wait_for_ends(999, 2));
  EXPECT_TRUE(logs.wait_for("Failed to record print job 999 as completed: ")) << logs.text();
  PrintJob next = submit("Office", "next", ".txt");
  ASSERT_TRUE(recorder->wait_for_ends(next.id, 2));
  EXPECT_EQ(row(next.id, "status"), "completed");
  // Both printed before the next test counts what it prints.
  EXPECT_EQ(printed_after(before, 2).at(1).data, "next");
}

TEST_F(JobLoop, APrintedCloudJobIsReportedEvenWhenItsCompletedHookFails) {
  testing::HttpServer cloud([](const testing::HttpRequestSeen&, testing::HttpReplyWriter& out) {
    out.reply(200, "OK", {}, "{}");
  });
  endpoint = cloud.url("/");
  endpoint.pop_back();
  engine.token->set("cloud-token-123");
  start(R"(
export default { async completed(job: any) { throw new Error("archive is down"); } };
)");
  const std::size_t before = cups_->captured().size();
  const auto source = dir / "cloud.txt";
  testing::write_file(source, "from the cloud");
  auto document = document::from_url_or_path(source.string());
  ASSERT_TRUE(document && document::store(*document, engine.folders.blobs_dir));
  PrintJob job;
  job.printer_name = "Office";
  job.via = "cloud";
  job.cloud_job_id = 4242;
  job.status = "queued";
  job.document = *document;
  ASSERT_TRUE(database::save_print_job(engine.db, job));
  queue(job);
  ASSERT_TRUE(recorder->wait_for_ends(job.id, 2)) << logs.text();
  EXPECT_EQ(printed_after(before).at(0).data, "from the cloud");
  EXPECT_EQ(row(job.id, "status, error IS NULL"), "completed|1");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Error in completed handler: ")) << logs.text();
  ASSERT_EQ(cloud.request_count(), 1);
  EXPECT_EQ(cloud.requests()[0].target, "/api/v1/cloud_print_jobs/4242");
  EXPECT_EQ(cloud.requests()[0].header("Authorization"), "Bearer cloud-token-123");
  EXPECT_TRUE(logs.contains(fmt::format("Successfully marked job {} as completed", job.id)));
  EXPECT_FALSE(logs.contains("cloud-token-123"));
}

TEST_F(JobLoop, AStoppedScriptRuntimeIsStartedAfreshForTheNextJobWithAGrowingPause) {
  auto clock = std::make_shared<ManualClock>();
  JobLoopOptions options;
  options.clock = clock;
  // The script stops its runtime in "prepare" for a job named "exit", and while loading as long
  // as the marker file exists.
  const auto marker = dir / "broken";
  start(fmt::format(R"(
const fs = process.getBuiltinModule("fs");
if (fs.existsSync("{}")) process.exit(4);
export default {{ async prepare(job: any) {{ if (job.name === "exit") process.exit(3); }} }};
)",
                    marker.string()),
        std::move(options));
  const std::string exited = "The script runtime stopped: a script called process.exit(3)";
  const std::string exited_loading = "The script runtime stopped: a script called process.exit(4)";
  const std::string restart = "restarting it and loading the hook script again";
  auto failed = [&](const PrintJob& job) {
    EXPECT_TRUE(recorder->wait_for_ends(job.id, 1)) << logs.text();
    return row(job.id, "status, error");
  };
  auto completed = [&](const std::string& content) {
    const std::size_t before = cups_->captured().size();
    PrintJob job = submit("Office", content, ".txt");
    EXPECT_TRUE(recorder->wait_for_ends(job.id, 2)) << logs.text();
    EXPECT_EQ(row(job.id, "status"), "completed");
    auto printed = printed_after(before);
    return printed.empty() ? std::string() : printed[0].data;
  };

  EXPECT_EQ(failed(submit("Office", "x", ".txt", "pending", "", "exit")), "failed|" + exited);
  // The next job gets a fresh runtime with the script loaded again, and prints.
  EXPECT_EQ(completed("after exit"), "after exit");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "The script runtime has stopped (" + exited + "): " + restart)) << logs.text();
  EXPECT_EQ(logs.count(restart), 1u);

  // Now the script stops every fresh runtime while loading: attempts wait 1 s, then 2 s.
  EXPECT_EQ(failed(submit("Office", "x", ".txt", "pending", "", "exit")), "failed|" + exited);
  testing::write_file(marker, "");
  EXPECT_EQ(failed(submit("Office", "x", ".txt")), "failed|" + exited_loading);
  EXPECT_EQ(logs.count(restart), 2u);
  EXPECT_TRUE(logs.contains(log::Level::Error, "next attempt in 1 s")) << logs.text();
  EXPECT_EQ(failed(submit("Office", "x", ".txt")), "failed|" + exited_loading);
  EXPECT_EQ(logs.count(restart), 2u);  // within the pause: no attempt
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(failed(submit("Office", "x", ".txt")), "failed|" + exited_loading);
  EXPECT_EQ(logs.count(restart), 3u);
  EXPECT_TRUE(logs.contains(log::Level::Error, "next attempt in 2 s")) << logs.text();
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(failed(submit("Office", "x", ".txt")), "failed|" + exited_loading);
  EXPECT_EQ(logs.count(restart), 3u);

  // Mended script: the next attempt works and printing goes on.
  std::filesystem::remove(marker);
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(completed("mended"), "mended");
  EXPECT_EQ(logs.count(restart), 4u);
}

// A printed job whose row cannot be written while another program holds the database: the write
// is tried again after growing pauses, and kept until the next write when the file stays locked.
TEST_F(JobLoop, AnOutcomeThatMeetsALockedDatabaseIsTriedAgainThenKeptForTheNextWrite) {
  auto clock = std::make_shared<ManualClock>();
  ASSERT_NO_FATAL_FAILURE(start_meeting_locks_at_once(clock));
  struct Case {
    const char* name;
    int pauses_before_unlock;  // tries that meet the lock before the other program lets go
  };
  const Case cases[] = {{"unlocked during the tries", 2}, {"locked through every try", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    const std::size_t before = cups_->captured().size();
    PrintJob job = stored("Office", std::string("locked out: ") + c.name, ".txt", "queued");
    auto other = std::make_unique<testing::SqliteSession>(engine.folders.db_path);
    ASSERT_TRUE(other->run("BEGIN EXCLUSIVE;")) << other->errors();
    queue(job);
    EXPECT_EQ(printed_after(before).at(0).data, std::string("locked out: ") + c.name);
    int pause = 2;
    for (int i = 0; i < std::min(c.pauses_before_unlock, 4); ++i, pause *= 2) {
      const std::string retry = fmt::format("Failed to record print job {} as completed: database is locked; trying again in {}s", job.id, pause);
      ASSERT_TRUE(logs.wait_for(retry)) << logs.text();
      if (i + 1 == c.pauses_before_unlock) other.reset();
      // The pause has begun once its timer is set.
      ASSERT_TRUE(zembrit::testing::eventually([&] { return clock->pending_timers() != 0; }));
      ASSERT_EQ(clock->pending_timers(), 1u);
      clock->advance(std::chrono::seconds(pause));
    }
    if (other) {
      ASSERT_TRUE(logs.wait_for(fmt::format("Failed to record print job {} as completed: database is locked", job.id)));
      ASSERT_TRUE(logs.wait_for(fmt::format("Print job {} is recorded as completed with the next change of the database", job.id)));
      EXPECT_EQ(engine.db.deferred_count(), 1u) << logs.text();
      other.reset();
      EXPECT_EQ(row(job.id, "status"), "queued") << "nothing has reached the file yet";
      // The next write of anyone takes the kept outcome along.
      PrintJob next = submit("Office", "after the lock", ".txt", "queued");
      ASSERT_TRUE(recorder->wait_for_ends(next.id, 2));
      EXPECT_EQ(engine.db.deferred_count(), 0u);
      EXPECT_TRUE(logs.contains(fmt::format("Recorded print job {} as completed", job.id))) << logs.text();
    }
    ASSERT_TRUE(recorder->wait_for_ends(job.id, 2));
    EXPECT_EQ(row(job.id, "status, error IS NULL"), "completed|1");
  }
}

// The row says "processing" only once the document goes to the spooler: during the hooks before
// it the row still says what the producer stored, so a job cut off there is queued again.
TEST_F(JobLoop, TheRowSaysProcessingOnlyOnceTheDocumentGoesToTheSpooler) {
  const std::string query = "sqlite3 '" + engine.folders.db_path.string() + "' \"SELECT status FROM print_jobs WHERE id = ";
  std::string script = R"(
const status = (id: number) =>
  process.getBuiltinModule("child_process").execSync(`QUERY${id};"`).toString().trim();
export default {
  async started(job: any) { zembrit.info(`hook started ${job.id} ${status(job.id)}`); },
  async fetch(job: any) { zembrit.info(`hook fetch ${job.id} ${status(job.id)}`); },
  async prepare(job: any) { zembrit.info(`hook prepare ${job.id} ${status(job.id)}`); },
};
)";
  script.replace(script.find("QUERY"), 5, query);
  std::string at_print;
  JobLoopOptions options;
  options.print = [&](ipp::Message request) {
    at_print = row(1, "status");
    return winprint::print_job(std::move(request));
  };
  start(script, options);
  const std::size_t before = cups_->captured().size();
  PrintJob job = submit("Office", "status at the spooler", ".txt", "queued");
  ASSERT_EQ(job.id, 1);
  ASSERT_TRUE(recorder->wait_for_ends(job.id, 2)) << logs.text();
  EXPECT_EQ(printed_after(before).at(0).data, "status at the spooler");
  for (const char* hook : {"started", "fetch", "prepare"})
    EXPECT_TRUE(logs.contains(fmt::format("hook {} {} queued", hook, job.id))) << logs.text();
  EXPECT_EQ(at_print, "processing");
  EXPECT_EQ(row(job.id, "status"), "completed");
}

// A job the user canceled while it waited on the queue is passed over (no hook, no print); one
// canceled while its hooks run is never sent to the spooler; its row keeps "canceled" and the
// next job prints.
TEST_F(JobLoop, CanceledJobsAreNeitherRunNorSentAndTheNextJobPrints) {
  const std::string cancel = "sqlite3 '" + engine.folders.db_path.string() +
                             "' \"UPDATE print_jobs SET status = 'canceled' WHERE id = ";
  std::string script = R"(
const cancel = (id: number) => process.getBuiltinModule("child_process").execSync(`CANCEL${id};"`);
export default {
  async created(job: any) { zembrit.info(`hook created ${job.id}`); },
  async started(job: any) {
    zembrit.info(`hook started ${job.id}`);
    if (job.name === "canceled in its hooks") cancel(job.id);
  },
};
)";
  script.replace(script.find("CANCEL"), 6, cancel);
  start(script);
  const std::size_t before = cups_->captured().size();
  PrintJob waiting = stored("Office", "never printed", ".txt", "queued");
  ASSERT_EQ(executor::cancel_job(engine.db, engine.events(), waiting.id).value_or(executor::CancelOutcome::Ended),
            executor::CancelOutcome::Canceled);
  queue(waiting);
  PrintJob in_hooks = submit("Office", "never sent", ".txt", "queued", "", "canceled in its hooks");
  PrintJob next = submit("Office", "printed", ".txt", "queued");
  ASSERT_TRUE(recorder->wait_for_ends(next.id, 1)) << logs.text();
  const auto printed = printed_after(before);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].data, "printed");
  EXPECT_EQ(row(waiting.id, "status, error"), "canceled|" + std::string(executor::kCanceledError));
  EXPECT_EQ(row(in_hooks.id, "status"), "canceled");
  EXPECT_EQ(row(next.id, "status"), "completed");
  const auto seen = hooks();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), fmt::format("created {}", waiting.id)), 0) << logs.text();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), fmt::format("started {}", in_hooks.id)), 1) << logs.text();
  EXPECT_TRUE(logs.contains(fmt::format("Print job {} was canceled before it started; not printed", waiting.id)));
  EXPECT_TRUE(logs.contains(fmt::format("Print job {} was canceled before it was sent; not printed", in_hooks.id)));
}

// What the process holds: threads, descriptors and resident memory (kB).
struct Holdings {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
  long rss_kb = 0;
};
Holdings holdings() {
  Holdings h;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++h.threads;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++h.descriptors;
  const std::string status = testing::read_file("/proc/self/status");
  if (auto at = status.find("VmRSS:"); at != std::string::npos) h.rss_kb = std::stol(status.substr(at + 6));
  return h;
}

// A hook stopped at the busy limit fails its own job, whatever kept the runtime busy, and never
// the ordinary job after it; hooks blocked in processes they wait for leave no thread,
// descriptor or memory behind. Many rounds in one loop: the stopped job's end and the next
// job's hook race. A round takes seconds (the busy limit): the rounds are split over several
// tests, and each of those with blocked hooks measures what its own rounds leave behind.
struct StoppedHooks {
  const char* label;              // the test's name
  std::vector<std::string> jobs;  // a round: one job of each name, which picks what its hook does
  int first_round;
  int rounds;
  bool measure;  // what the rounds after the first leave behind
};

void PrintTo(const StoppedHooks& hooks, std::ostream* os) { *os << hooks.label; }

class JobLoopStoppedHook : public JobLoop, public ::testing::WithParamInterface<StoppedHooks> {};

// The real worker, made again when the busy limit stopped its loading of the hook script. The
// short limit these tests set also bounds the load, whose transpile is the heaviest step of a
// fresh runtime: on a starved core (nice 19 beside two compile loops) it can take longer than the
// limit, the load is stopped (logged, the script then has no hooks) and the runtime cannot import
// the script again. The tests need the hooks loaded; what they check starts after that.
class LoadedWorker final : public executor::ScriptWorker {
 public:
  LoadedWorker(WorkerFactory factory, ops::ScriptDeps deps, std::shared_ptr<executor::ScriptWorker> worker)
      : factory_(std::move(factory)), deps_(std::move(deps)), worker_(std::move(worker)) {}

  boost::asio::awaitable<Result<std::set<std::string>>> load_handler(std::string root_url) override {
    constexpr int kTries = 10;
    for (int tried = 1;; ++tried) {
      auto load = worker_->load_handler(root_url);
      Result<std::set<std::string>> loaded = co_await std::move(load);
      if (!loaded || !loaded->empty() || tried == kTries || worker_->stopped()) co_return loaded;
      auto create = factory_(deps_, root_url);
      Result<std::shared_ptr<executor::ScriptWorker>> fresh = co_await std::move(create);
      if (!fresh) co_return std::unexpected(fresh.error());
      worker_ = std::move(*fresh);
    }
  }
  boost::asio::awaitable<Result<void>> call_hook(const PrintJob& job, std::string event,
                                                 std::optional<std::string> extra) override {
    auto call = worker_->call_hook(job, std::move(event), std::move(extra));
    co_return co_await std::move(call);
  }
  void begin_job(const PrintOptions& options) override { worker_->begin_job(options); }
  PrintOptions print_options() override { return worker_->print_options(); }
  std::optional<std::string> stopped() override { return worker_->stopped(); }

 private:
  WorkerFactory factory_;
  ops::ScriptDeps deps_;
  std::shared_ptr<executor::ScriptWorker> worker_;
};

WorkerFactory loading_worker_factory(ops::WorkerLimits limits) {
  return [real = default_worker_factory(limits)](
             ops::ScriptDeps deps, std::string root_url) -> boost::asio::awaitable<Result<std::shared_ptr<executor::ScriptWorker>>> {
    auto create = real(deps, root_url);
    Result<std::shared_ptr<executor::ScriptWorker>> worker = co_await std::move(create);
    if (!worker) co_return worker;
    co_return std::make_shared<LoadedWorker>(real, std::move(deps), std::move(*worker));
  };
}

TEST_P(JobLoopStoppedHook, FailsOnlyItsOwnJobAndLeavesNothingBehind) {
  const StoppedHooks& hooks = GetParam();
  // Loading the script (its transpile included) counts against the busy limit and takes over 2 s
  // on a starved core: the limit leaves it room, and a load stopped all the same is tried again.
  ops::WorkerLimits limits;
  limits.busy_limit = std::chrono::milliseconds(4000);
  limits.stuck_limit = std::chrono::milliseconds(3000);
  JobLoopOptions options;
  options.create_worker = loading_worker_factory(limits);
  start(R"(
export default {
  async prepare(job: any) {
    if (job.name === "spin") for (;;) {}
    if (job.name === "wait") Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);
    if (job.name === "ticks") { const again = () => process.nextTick(again); again(); }
    if (job.name === "block") process.getBuiltinModule("child_process").execSync("sleep 100000");
  },
};
)",
        options);
  const std::string busy =
      "failed|The script was stopped: it kept the script runtime busy for 4000 ms without returning to its event loop";
  auto round = [&](const std::string& name, int n) {
    SCOPED_TRACE(fmt::format("{} {}", name, n));
    const std::size_t before = cups_->captured().size();
    PrintJob stopped = submit("Office", "never printed", ".txt", "queued", "", name);
    const std::string content = fmt::format("after {} {}", name, n);
    PrintJob ordinary = submit("Office", content, ".txt", "queued", "", "ordinary");
    ASSERT_TRUE(recorder->wait_for_ends(stopped.id, 1)) << logs.text();
    ASSERT_TRUE(recorder->wait_for_ends(ordinary.id, 2)) << logs.text();
    EXPECT_EQ(row(stopped.id, "status, error"), busy) << logs.text();
    EXPECT_EQ(row(ordinary.id, "status, error"), "completed|");
    auto printed = printed_after(before);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].data, content);
  };
  auto rounds = [&](int n) {
    for (const std::string& name : hooks.jobs) round(name, n);
  };
  rounds(hooks.first_round);
  const Holdings first = holdings();
  for (int n = hooks.first_round + 1; n < hooks.first_round + hooks.rounds; ++n) rounds(n);
  if (hooks.measure) {
    const Holdings last = holdings();
    EXPECT_LE(last.threads, first.threads + 2);
    EXPECT_LE(last.descriptors, first.descriptors + 5);
    EXPECT_LE(last.rss_kb, first.rss_kb + 40 * 1024);
  }
  EXPECT_FALSE(logs.contains("restarting it and loading the hook script again")) << logs.text();
}

const std::vector<std::string> kBusyHooks = {"spin", "wait", "ticks"};
INSTANTIATE_TEST_SUITE_P(, JobLoopStoppedHook,
                         ::testing::Values(StoppedHooks{"spin_wait_ticks_0", kBusyHooks, 0, 1, false},
                                           StoppedHooks{"spin_wait_ticks_1", kBusyHooks, 1, 1, false},
                                           StoppedHooks{"spin_wait_ticks_2", kBusyHooks, 2, 1, false},
                                           StoppedHooks{"block_0_to_9", {"block"}, 0, 10, true},
                                           StoppedHooks{"block_10_to_19", {"block"}, 10, 10, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A kept outcome is written once the file takes writes again, without waiting for another
// change: the kept outcomes' writer tries after a pause of its own.
TEST_F(JobLoop, AKeptOutcomeIsWrittenOnceTheDatabaseTakesWritesAgain) {
  auto clock = std::make_shared<ManualClock>();
  ASSERT_NO_FATAL_FAILURE(start_meeting_locks_at_once(clock));
  auto next_pause = [&](std::chrono::seconds pause) {
    ASSERT_TRUE(zembrit::testing::eventually([&] { return clock->pending_timers() != 0; }));
    ASSERT_EQ(clock->pending_timers(), 1u) << pause.count() << "\n" << logs.text();
    clock->advance(pause);
  };
  const std::size_t before = cups_->captured().size();
  PrintJob job = stored("Office", "kept until unlocked", ".txt", "queued");
  auto other = std::make_unique<testing::SqliteSession>(engine.folders.db_path);
  ASSERT_TRUE(other->run("BEGIN EXCLUSIVE;")) << other->errors();
  queue(job);
  EXPECT_EQ(printed_after(before).at(0).data, "kept until unlocked");
  for (int pause = 2; pause <= 16; pause *= 2) {
    ASSERT_TRUE(logs.wait_for(fmt::format("trying again in {}s", pause))) << logs.text();
    // The catalogue is free during the pause: its other users (the HTTP API, the window) go on.
    ASSERT_TRUE(engine.db.lock_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)))
        << "the catalogue is held across the pause of " << pause << " s";
    next_pause(std::chrono::seconds(pause));
  }
  ASSERT_TRUE(logs.wait_for(fmt::format("Print job {} is recorded as completed with the next change of the database", job.id)));
  EXPECT_EQ(engine.db.deferred_count(), 1u);
  other.reset();
  EXPECT_EQ(row(job.id, "status"), "queued") << "nothing has reached the file yet";
  // No other write comes: the writer's own try after its pause makes it.
  next_pause(std::chrono::seconds(2));
  ASSERT_TRUE(logs.wait_for(fmt::format("Recorded print job {} as completed", job.id))) << logs.text();
  // The count follows once the writer's try is over.
  EXPECT_TRUE(zembrit::testing::eventually([&] { return engine.db.deferred_count() == 0; }));
  EXPECT_EQ(row(job.id, "status, error IS NULL"), "completed|1");
}

// Quit: the job loop starts no job after it; what it has not started stays "queued" for the
// next start.
TEST_F(JobLoop, AfterQuitNoJobStartsAndTheRowStaysQueued) {
  start("");
  const std::size_t earlier = cups_->captured().size();
  PrintJob first = submit("Office", "before quit", ".txt", "queued");
  ASSERT_TRUE(recorder->wait_for_ends(first.id, 2));
  EXPECT_EQ(printed_after(earlier).at(0).data, "before quit");
  const std::size_t before = earlier + 1;
  engine.quit.cancel();
  PrintJob left = submit("Office", "after quit", ".txt", "queued");
  ASSERT_TRUE(logs.wait_for(fmt::format("Quitting: print job {} and the jobs after it stay queued for the next start", left.id)))
      << logs.text();
  EXPECT_EQ(row(left.id, "status"), "queued");
  EXPECT_TRUE(cups_->wait_until_idle());
  EXPECT_EQ(cups_->captured().size(), before);
  EXPECT_TRUE(recorder->of(left.id).empty());
}

// A queued job that fails at once: its document is nowhere.
PrintJob unreadable_job(const database::Database& db, int n) {
  PrintJob job;
  job.name = "filler " + std::to_string(n);
  job.printer_name = "Office";
  job.status = "queued";
  job.document = Document{"file:///nowhere.pdf", "nowhere.pdf", std::nullopt, "application/pdf"};
  EXPECT_TRUE(database::save_print_job(db, job));
  return job;
}

std::int64_t reply_id(const webapp::testing::CurlReply& reply) {
  auto body = nlohmann::json::parse(reply.body, nullptr, false);
  return body.is_object() && body.contains("id") && body["id"].is_number_integer() ? body["id"].get<std::int64_t>()
                                                                                   : -1;
}

class JobLoopWithApi : public JobLoop {
 protected:
  void SetUp() override {
    JobLoop::SetUp();
    Printer office;
    office.name = "Office";
    office.state = "idle";
    ASSERT_TRUE(database::save_printer(engine.db, office));
    // The HTTP service over the same catalogue and print queue as the loop.
    server = std::make_unique<webapp::testing::TestServer>(webapp::testing::engine_deps(engine));
  }
  void TearDown() override {
    for (auto& t : clients) t.join();
    server.reset();
    JobLoop::TearDown();
  }
  // POST /api/print on a thread of its own; the reply lands in `replies[slot]`.
  void post_in_background(std::size_t slot, const std::string& body) {
    clients.emplace_back([this, slot, body] {
      const auto file = dir / ("body-" + std::to_string(slot) + ".json");
      testing::write_file(file, body);
      replies[slot] = webapp::testing::curl(
          dir, {"-H", "Content-Type: application/json", "--data-binary", "@" + file.string(), server->url("/api/print")});
    });
  }

  std::unique_ptr<webapp::testing::TestServer> server;
  std::vector<std::thread> clients;
  webapp::testing::CurlReply replies[4];
};

TEST_F(JobLoopWithApi, AHookCreatingAJobNeverWaitsBehindAnApiClientWaitingForRoom) {
  start(R"(
export default {
  async created(job: any) {
    if (job.name !== "job 1") return;
    zembrit.info("hook waiting");
    while (!(await zembrit.get_printers()).some((p: any) => p.name === "go")) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    try {
      const made = await zembrit.create_print_job({
        name: "from hook", printer_name: "Office", status: "queued", document: { url: "data:text/plain,from%20hook" } });
      zembrit.info(`hook made ${made.id}`);
    } catch (e: any) {
      zembrit.info(`hook refused: ${e.message}`);
    }
  },
};
)");
  const std::size_t before = cups_->captured().size();
  PrintJob first = submit("Office", "first document", ".txt", "queued");
  ASSERT_TRUE(logs.wait_for("hook waiting", std::chrono::seconds(30))) << logs.text();

  // While the loop is inside the hook: 32 jobs fill the queue, and two API clients wait for room.
  std::vector<PrintJob> fillers;
  for (int i = 0; i < static_cast<int>(kPrintQueueCapacity); ++i) {
    fillers.push_back(unreadable_job(engine.db, i));
    auto sender = engine.jobs.sender->blocking_lock();
    ASSERT_TRUE(sender->try_send(fillers.back())) << i;
  }
  post_in_background(0, R"({"printer_name":"Office","document":{"url":"data:text/plain,posted%200"}})");
  post_in_background(1, R"({"printer_name":"Office","document":{"url":"data:text/plain,posted%201"}})");
  zembrit::testing::eventually(
      [&] { return logs.count("Print job saved to database with ID: ") == 2 && engine.jobs.sender->is_locked(); });
  ASSERT_EQ(logs.count("Print job saved to database with ID: "), 2u) << logs.text();

  // The hook now creates a job: it is refused at once, and the queue drains.
  Printer go;
  go.name = "go";
  go.state = "idle";
  engine.printers->upsert(go);
  ASSERT_TRUE(logs.wait_for("hook refused: Failed to send print job: queue is full", std::chrono::seconds(30)))
      << logs.text();
  for (auto& t : clients) t.join();
  clients.clear();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(replies[i].status, 200) << replies[i].stderr_text;
    ASSERT_TRUE(recorder->wait_for_ends(reply_id(replies[i]), 2)) << logs.text();
    EXPECT_EQ(row(reply_id(replies[i]), "status"), "completed");
  }
  EXPECT_EQ(row(first.id, "status"), "completed");
  for (const auto& filler : fillers) EXPECT_EQ(row(filler.id, "status"), "failed");
  std::vector<std::string> printed;
  for (const auto& job : printed_after(before, 3)) printed.push_back(job.data);
  std::sort(printed.begin(), printed.end());  // the two clients may take turns either way
  EXPECT_EQ(printed, (std::vector<std::string>{"first document", "posted 0", "posted 1"}));
  // The refused job's row says so instead of waiting for ever.
  auto refused = testing::sqlite3_cli(engine.folders.db_path, "SELECT status, error FROM print_jobs WHERE name = 'from hook';");
  EXPECT_EQ(refused.out, "failed|Failed to send print job: queue is full\n");
}

TEST_F(JobLoopWithApi, ACopiesCountAboveTheLimitIsRefusedWithNothingPrinted) {
  start(R"(
export default {
  async created(job: any) {
    if (job.name !== "job 1") return;
    const made = await zembrit.create_print_job({
      name: "hook copies", printer_name: "Office", status: "queued",
      document: { url: "data:text/plain,hook%20copies" }, options: { copies: 10000 } });
    zembrit.info(`hook made ${made.id}`);
  },
};
)");
  const std::size_t before = cups_->captured().size();
  post_in_background(0, R"({"name":"api copies","printer_name":"Office","options":{"copies":10000},)"
                        R"("document":{"url":"data:text/plain,api%20copies"}})");
  clients.back().join();
  clients.clear();
  ASSERT_EQ(replies[0].status, 200) << replies[0].body;
  const std::int64_t api_id = reply_id(replies[0]);
  ASSERT_TRUE(recorder->wait_for_ends(api_id, 1)) << logs.text();
  const std::string error = "Invalid number of copies: 10000 (at most 9999)";
  EXPECT_EQ(row(api_id, "status, error"), "failed|" + error);
  EXPECT_EQ(kinds(recorder->of(api_id)).back(), "Failed " + error);

  // A hook's job asking for as many fails the same way; an ordinary job after it still prints.
  PrintJob asking = submit("Office", "asks the hook", ".txt", "queued");
  ASSERT_TRUE(logs.wait_for("hook made ", std::chrono::seconds(30))) << logs.text();
  PrintJob ordinary = submit("Office", "ordinary", ".txt", "queued");
  ASSERT_TRUE(recorder->wait_for_ends(ordinary.id, 2)) << logs.text();
  auto hook_row = testing::sqlite3_cli(engine.folders.db_path, "SELECT status, error FROM print_jobs WHERE name = 'hook copies';");
  EXPECT_EQ(hook_row.out, "failed|" + error + "\n");
  std::vector<std::string> printed;
  for (const auto& job : printed_after(before, 2)) printed.push_back(job.data);
  EXPECT_EQ(printed, (std::vector<std::string>{"asks the hook", "ordinary"}));
  EXPECT_EQ(row(asking.id, "status"), "completed");
}

// A document goes to the spooler only once a crash cannot hide that it went: the row says
// "processing", or, while another program holds the catalogue, a mark beside it says so (and
// goes once the outcome is written). When neither can be written the job waits (the next test).
TEST_F(JobLoop, ADocumentIsSentOnlyOnceItsMarkIsWrittenOrKeptBesideTheCatalogue) {
  const std::filesystem::path kept_file = kept_outcomes_path(engine.folders.db_path);
  auto clock = std::make_shared<ManualClock>();
  std::string kept_at_print;
  std::size_t running_at_print = 0;
  JobLoopOptions options;
  options.clock = clock;
  options.print = [&](ipp::Message request) {
    kept_at_print = testing::read_file(kept_file);
    running_at_print = engine.jobs_running.count();
    return winprint::print_job(std::move(request));
  };
  start("", options);
  {
    // A write that meets the lock fails at once instead of after the five-second busy wait.
    auto lock = engine.db.lock();
    ASSERT_EQ(sqlite3_busy_timeout(lock->handle(), 20), SQLITE_OK);
  }
  const std::size_t before = cups_->captured().size();
  PrintJob job = stored("Office", "kept beside the catalogue", ".txt", "queued");
  auto other = std::make_unique<testing::SqliteSession>(engine.folders.db_path);
  ASSERT_TRUE(other->run("BEGIN EXCLUSIVE;")) << other->errors();
  queue(job);
  ASSERT_TRUE(logs.wait_for(fmt::format("Failed to record print job {} as completed: database is locked; trying again in 2s",
                                        job.id)))
      << logs.text();
  other.reset();
  ASSERT_TRUE(zembrit::testing::eventually([&] { return clock->pending_timers() != 0; }));
  clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(recorder->wait_for_ends(job.id, 2)) << logs.text();
  // Quit waits for the job while it runs, and for nothing once its end is recorded.
  EXPECT_TRUE(zembrit::testing::eventually([&] { return engine.jobs_running.count() == 0; }));
  EXPECT_EQ(running_at_print, 1u);
  EXPECT_EQ(kept_at_print, fmt::format("{{\"sent\":{}}}\n", job.id));
  EXPECT_EQ(printed_after(before).at(0).data, "kept beside the catalogue");
  EXPECT_EQ(row(job.id, "status"), "completed");
  // Written: the mark has gone with its file.
  EXPECT_FALSE(std::filesystem::exists(kept_file));
}

// A job whose start can be recorded nowhere (the catalogue held, no room beside it: as on a full
// disk) sends nothing and waits, trying again after growing pauses; it prints once the record can
// be written. One that waits past the limit fails unsent, with the cause.
TEST_F(JobLoop, AJobWhoseStartCannotBeRecordedWaitsAndPrintsOnceItCan) {
  const std::filesystem::path kept_file = kept_outcomes_path(engine.folders.db_path);
  auto clock = std::make_shared<ManualClock>();
  JobLoopOptions options;
  options.clock = clock;
  start("", options);
  {
    // A write that meets the lock fails at once instead of after the five-second busy wait.
    auto lock = engine.db.lock();
    ASSERT_EQ(sqlite3_busy_timeout(lock->handle(), 20), SQLITE_OK);
  }
  // The mark's file cannot be made where a folder of that name stands.
  std::filesystem::create_directories(kept_file.string() + ".new");
  const auto ended = [&](std::int64_t id) {
    for (const auto& e : recorder->of(id))
      if (e.is<PrintJobEvent::Completed>() || e.is<PrintJobEvent::Failed>()) return true;
    return false;
  };
  // Moves the clock on by the pauses the loop waits for until job `id` has ended and its row
  // says `status`; `release` is called once `hold` has passed (or the job has ended).
  const auto advance_until = [&](std::int64_t id, const std::string& status, std::chrono::seconds hold,
                                 const std::function<void()>& release) {
    const auto since = clock->now();
    bool released = false;
    const auto done = [&] { return ended(id) && row(id, "status") == status; };
    while (!done()) {
      if (!released && (clock->now() - since >= hold || ended(id))) {
        release();
        released = true;
      }
      ASSERT_TRUE(zembrit::testing::eventually([&] { return clock->pending_timers() != 0 || done(); })) << logs.text();
      if (!done()) clock->advance(std::chrono::seconds(5));
    }
  };

  const std::size_t before = cups_->captured().size();
  PrintJob job = stored("Office", "waited for room", ".txt", "queued");
  auto other = std::make_unique<testing::SqliteSession>(engine.folders.db_path);
  ASSERT_TRUE(other->run("BEGIN EXCLUSIVE;")) << other->errors();
  queue(job);
  ASSERT_TRUE(logs.wait_for(fmt::format("Print job {} waits until it can be recorded as printing", job.id))) << logs.text();
  advance_until(job.id, "completed", std::chrono::seconds(60), [&] { other.reset(); });
  EXPECT_EQ(row(job.id, "status"), "completed");
  EXPECT_EQ(printed_after(before).at(0).data, "waited for room");
  EXPECT_TRUE(logs.contains(fmt::format("Print job {} is recorded as processing after waiting", job.id))) << logs.text();

  PrintJob late = stored("Office", "waited too long", ".txt", "queued");
  other = std::make_unique<testing::SqliteSession>(engine.folders.db_path);
  ASSERT_TRUE(other->run("BEGIN EXCLUSIVE;")) << other->errors();
  queue(late);
  ASSERT_TRUE(logs.wait_for(fmt::format("Print job {} waits until it can be recorded as printing", late.id))) << logs.text();
  // Past the limit the job fails; its outcome is written once the other program lets go.
  advance_until(late.id, "failed", std::chrono::minutes(6), [&] { other.reset(); });
  EXPECT_EQ(row(late.id, "status"), "failed");
  EXPECT_TRUE(row(late.id, "error").starts_with(fmt::format(
      "Failed to record print job {} as processing: database is locked; nor could it be kept beside the database: ",
      late.id)))
      << row(late.id, "error");
  EXPECT_TRUE(cups_->wait_until_idle());
  EXPECT_EQ(cups_->captured().size(), before + 1);

  // At Quit a waiting job is not failed: it was not sent, and its row stays queued for the next
  // start.
  PrintJob at_quit = stored("Office", "waiting at quit", ".txt", "queued");
  other = std::make_unique<testing::SqliteSession>(engine.folders.db_path);
  ASSERT_TRUE(other->run("BEGIN EXCLUSIVE;")) << other->errors();
  queue(at_quit);
  ASSERT_TRUE(logs.wait_for(fmt::format("Print job {} waits until it can be recorded as printing", at_quit.id)))
      << logs.text();
  engine.quit.cancel();
  ASSERT_TRUE(logs.wait_for(fmt::format("Quitting: print job {} was not sent", at_quit.id))) << logs.text();
  other.reset();
  EXPECT_EQ(row(at_quit.id, "status"), "queued");
  EXPECT_FALSE(ended(at_quit.id)) << "no end was announced";
  EXPECT_EQ(cups_->captured().size(), before + 1);
  std::filesystem::remove(kept_file.string() + ".new");
}

}  // namespace
}  // namespace zembrit::reactor
