// The job loop end to end: a real engine context in a temporary home, a private cupsd with a
// capture backend, jobs put on the print queue as producers do; the events, hooks, rows and
// printed bytes that come out.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "context/context.h"
#include "database/database.h"
#include "executor/fake_worker_test_util.h"
#include "platform/folders.h"
#include "reactor/job_loop.h"
#include "tests/support/cupsd.h"
#include "tests/support/log_capture.h"
#include "tests/support/pdf_maker.h"
#include "tests/support/pwg_raster.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"
#include "types/blob_store.h"
#include "types/events.h"
#include "winprint/image.h"
#include "winprint/print_test_util.h"

namespace zembrit::reactor {
namespace {

using executor::test::FakeWorker;

// Every event of the context, collected on a thread of its own.
class EventRecorder {
 public:
  explicit EventRecorder(AppContext& ctx) : rx_(ctx.event_sender.subscribe()) {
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

  async::BroadcastReceiver<AppEvent> rx_;
  boost::asio::io_context io_;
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
    auto created = testing::make_test_context(dir.path());
    ASSERT_TRUE(created) << created.error().message;
    ctx = std::move(*created);
    recorder = std::make_unique<EventRecorder>(*ctx);
  }
  void TearDown() override {
    io.stop();
    if (loop_thread.joinable()) loop_thread.join();
  }

  // Starts the loop with a fake worker offering every hook.
  void start(JobLoopOptions options = {}) {
    if (!options.create_worker) {
      worker = std::make_shared<FakeWorker>(
          ctx->documents,
          std::set<std::string>{"created", "queue", "started", "fetch", "prepare", "completed", "error"});
      options.create_worker = [w = worker](std::shared_ptr<AppContext>, std::string)
          -> boost::asio::awaitable<Result<std::shared_ptr<executor::ScriptWorker>>> { co_return w; };
    }
    const std::string root = "file://" + ctx->scripts_dir.string() + "/";
    boost::asio::co_spawn(io, run_job_loop(root, ctx->scripts_dir, ctx, std::move(options)), boost::asio::detached);
    loop_thread = std::thread([this] { io.run(); });
  }

  // Saves a job for `printer` whose document is `content` (stored in the blob folder under a
  // name ending in `suffix`) and queues it.
  PrintJob submit(const std::string& printer, std::string_view content, const std::string& suffix,
                  std::string status = "pending", std::string mime_type = "") {
    const auto source = dir / ("upload-" + std::to_string(++uploads) + suffix);
    testing::write_file(source, content);
    auto document = document::from_url_or_path(source.string());
    EXPECT_TRUE(document) << document.error().message;
    EXPECT_TRUE(document::store(*document, ctx->blobs_dir));
    PrintJob job;
    job.name = "job " + std::to_string(uploads);
    job.printer_name = printer;
    job.status = std::move(status);
    job.via = "api";
    job.document = *document;
    if (!mime_type.empty()) job.document.mime_type = mime_type;
    EXPECT_TRUE(database::save_print_job(ctx->db, job));
    queue(job);
    return job;
  }
  void queue(const PrintJob& job) {
    auto sender = ctx->job_sender->blocking_lock();
    EXPECT_TRUE(sender->blocking_send(job));
  }

  std::string row(std::int64_t id, const std::string& columns) {
    auto out = testing::sqlite3_cli(ctx->db_path,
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
  std::shared_ptr<AppContext> ctx;
  std::unique_ptr<EventRecorder> recorder;
  std::shared_ptr<FakeWorker> worker;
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
  }
  return out;
}

TEST_F(JobLoop, DocumentsOfEveryKindArePrintedAndRecorded) {
  start();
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
  for (const auto& c : cases) {
    const std::size_t before = cups_->captured().size();
    PrintJob job = submit(c.printer, c.content, c.suffix, "pending", c.suffix == ".prn" ? c.mime : "");
    ASSERT_TRUE(recorder->wait_for_ends(job.id, 2)) << c.suffix;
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
  }
  EXPECT_EQ(worker->events(), (std::vector<std::string>{
                                  "created", "queue", "started", "fetch", "prepare", "completed",  // raw
                                  "created", "queue", "started", "fetch", "prepare", "completed",  // pdf
                                  "created", "queue", "started", "fetch", "prepare", "completed",  // png
                                  "created", "queue", "started", "fetch", "prepare", "completed",  // zpl
                                  "created", "queue", "started", "fetch", "prepare", "completed",  // label
                              }));
}

TEST_F(JobLoop, AFailedPrintIsRecordedWithItsErrorAndTheOtherColumnsKept) {
  start();
  PrintJob job = submit("No such queue", "data", ".txt");
  ASSERT_TRUE(recorder->wait_for_ends(job.id, 2));
  const std::string error = "IPP status code: ServerErrorInternalError";
  EXPECT_EQ(kinds(recorder->of(job.id)),
            (std::vector<std::string>{"Created", "StatusChanged queued", "StatusChanged processing",
                                      "Failed " + error, "Failed " + error}));
  EXPECT_EQ(row(job.id, "status, error, pages, name"), "failed|" + error + "|0|job 1");
  EXPECT_EQ(worker->events(),
            (std::vector<std::string>{"created", "queue", "started", "fetch", "prepare", "error"}));
  EXPECT_EQ(worker->calls.back().extra, error);
}

TEST_F(JobLoop, FailuresBeforePrintingAndFailingLoopHooks) {
  start();
  worker->on("created", [](FakeWorker&, const PrintJob&) -> Result<void> { return fail("Uncaught Error: c"); });
  worker->on("queue", [](FakeWorker&, const PrintJob&) -> Result<void> { return fail("Uncaught Error: q"); });
  // A failing "created" or "queue" hook does not stop the job.
  const std::size_t before = cups_->captured().size();
  PrintJob printed = submit("Office", "still printed", ".txt");
  ASSERT_TRUE(recorder->wait_for_ends(printed.id, 2));
  EXPECT_EQ(row(printed.id, "status"), "completed");
  EXPECT_EQ(printed_after(before).at(0).data, "still printed");

  // A document that cannot be fetched fails once, from the loop.
  PrintJob missing;
  missing.printer_name = "Office";
  missing.document = Document{"file:///nowhere.pdf", "nowhere.pdf", std::nullopt, "application/pdf"};
  ASSERT_TRUE(database::save_print_job(ctx->db, missing));
  queue(missing);
  ASSERT_TRUE(recorder->wait_for_ends(missing.id, 1));
  const std::string error = "Failed to read file: `" + (ctx->blobs_dir / "nowhere.pdf").string() + "'";
  EXPECT_EQ(row(missing.id, "status, error"), "failed|" + error);
  EXPECT_EQ(kinds(recorder->of(missing.id)).back(), "Failed " + error);
  EXPECT_EQ(kinds(recorder->of(missing.id)).size(), 4u);
}

TEST_F(JobLoop, JobsRunInQueueOrderAndHookChangesReachThePrinter) {
  start();
  worker->on("started", [](FakeWorker& w, const PrintJob& job) -> Result<void> {
    if (job.name == "job 2") w.options().copies = 2;
    return {};
  });
  const std::size_t before = cups_->captured().size();
  std::vector<PrintJob> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(submit("Büro%41", "doc " + std::to_string(i), ".txt", "queued"));
  ASSERT_TRUE(recorder->wait_for_ends(jobs.back().id, 2));
  auto printed = printed_after(before, 4);
  ASSERT_EQ(printed.size(), 4u);
  EXPECT_EQ(printed[0].data, "doc 0");
  EXPECT_EQ(printed[1].data, "doc 1");
  EXPECT_EQ(printed[2].data, "doc 1");
  EXPECT_EQ(printed[3].data, "doc 2");
  EXPECT_EQ(printed[0].queue, "Büro%41");
  EXPECT_EQ(row(jobs[1].id, "status, options_copies"), "completed|2");
}

TEST_F(JobLoop, AResultThatCannotBeRecordedIsLoggedAndTheLoopGoesOn) {
  start();
  testing::LogCapture logs;
  // A job the database does not know: saving it as completed fails.
  PrintJob ghost;
  ghost.id = 999;
  ghost.printer_name = "Office";
  testing::write_file(ctx->blobs_dir / "ghost.txt", "ghost");
  ghost.document = Document{"file://" + (ctx->blobs_dir / "ghost.txt").string(), "ghost.txt", std::nullopt, ""};
  queue(ghost);
  ASSERT_TRUE(recorder->wait_for_ends(999, 2));
  EXPECT_TRUE(logs.wait_for("Failed to record print job 999 as completed: ")) << logs.text();
  PrintJob next = submit("Office", "next", ".txt");
  ASSERT_TRUE(recorder->wait_for_ends(next.id, 2));
  EXPECT_EQ(row(next.id, "status"), "completed");
}

}  // namespace
}  // namespace zembrit::reactor
