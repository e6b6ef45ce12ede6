/*
 * Drives CloudPrintHandler over a TestEngine in a temporary folder, running each coroutine to
 * completion with run_task. The fixture stores one printer, "P1". It then reads back print_jobs
 * rows through the sqlite3 command line, drains the print queue's receiver, reads the connected
 * flag, and drains broadcast events for the checks. The tests cover job intake in each handling
 * mode, entries that leave no row or a failed row, invalid payloads, a closed queue, connection
 * notifications, the unauthorized sign-out, and message routing with redacted logs.
 */
#include "cloudprint/handler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_state/token_store.h"
#include "async/channel.h"
#include "async/mutex.h"
#include "cloudprint/deps_test_util.h"
#include "database/database.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace zembrit::cloudprint {
namespace {

using actioncable::Json;
using testing::run_task;

// The engine's pieces over a temporary folder with one stored printer "P1", and a handler over them.
class CloudHandler : public ::testing::Test {
 protected:
  // Stores "P1" so that payloads naming it resolve; its saved id is the printer_id the rows must
  // show. The handler gets deps_, flag_ and a fresh SubscriptionState.
  void SetUp() override {
    Printer printer;
    printer.name = "P1";
    printer.state = "idle";
    auto saved = database::save_printer(engine_.db, printer);
    ASSERT_TRUE(saved) << saved.error().message;
    printer_id_ = saved->id;
    handler_ = std::make_shared<CloudPrintHandler>(deps_, flag_);
  }

  // Parses the message text and runs handle_jobs to completion.
  Result<> jobs(const std::string& message) { return run_task(handler_->handle_jobs(Json::parse(message))); }
  std::string rows(const std::string& columns) {
    // Ordered by id, so rows come in insertion order, one per line, with columns joined by '|' as
    // sqlite3 prints them.
    auto out = testing::sqlite3_cli(engine_.folders.db_path, "SELECT " + columns + " FROM print_jobs ORDER BY id;");
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return out.out;
  }
  std::vector<PrintJob> queued() {
    std::vector<PrintJob> jobs;
    // try_receive takes only jobs already queued, without waiting, so the queue is empty
    // afterwards.
    auto receiver = engine_.jobs.receiver->blocking_lock();
    while (auto job = receiver->try_receive()) jobs.push_back(std::move(*job));
    return jobs;
  }
  bool flag() { return *flag_->blocking_read(); }
  std::vector<AppEvent> events() {
    std::vector<AppEvent> got;
    while (auto event = events_->try_receive()) got.push_back(std::move(*event));
    return got;
  }

  // Members are initialised in declaration order, and each of the first three uses the one before
  // it: engine_ needs dir_, and deps_ needs engine_.
  testing::TempDir dir_;
  testing::TestEngine engine_{dir_.path()};
  CloudPrintDeps deps_ = test_deps(engine_);
  std::int64_t printer_id_ = 0;
  // The connected flag starts false.
  std::shared_ptr<ConnectedFlag> flag_ = std::make_shared<ConnectedFlag>(false);
  std::shared_ptr<CloudPrintHandler> handler_;
  std::optional<async::BroadcastReceiver<AppEvent>> events_;
};

TEST_F(CloudHandler, SilentModeSavesAndQueuesEachNewJob) {
  events_.emplace(engine_.event_sender.subscribe());
  testing::LogCapture logs;
  // Two new entries. The first has a title, copies, a paper size and an unknown member, "extra",
  // which is ignored. The second has a negative id and only the needed members, so it gets the
  // name "Untitled", 1 copy and A4.
  ASSERT_TRUE(jobs(R"({"action":"jobs","payload":[
      {"id":41,"title":"Invoice","printer_name":"P1","document_url":"https://files.example/inv.pdf?sig=s3cret",
       "copies":3,"paper_size":"Letter","extra":true},
      {"id":-5,"printer_name":"P1","document_url":"http://files.example/b.pdf"}]})"));
  // The row keeps the placeholder's via and created_at; the queued job says where it came from.
  EXPECT_EQ(rows("cloud_job_id, name, printer_id, printer_name, status, via, options_copies, options_media_size"),
            "41|Invoice|" + std::to_string(printer_id_) +
                "|P1|queued||3|Letter\n"
                "-5|Untitled|" + std::to_string(printer_id_) + "|P1|queued||1|A4\n");
  // The queued jobs say they came from the cloud, while the rows' via column stays empty.
  auto sent = queued();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].via, "cloud");
  EXPECT_EQ(sent[0].cloud_job_id, 41);
  EXPECT_EQ(sent[0].options.copies, 3u);
  EXPECT_EQ(sent[0].options.media_size, "Letter");
  EXPECT_EQ(sent[0].options.orientation, "portrait");
  EXPECT_FALSE(sent[0].document.path.empty());  // the blob name the download will fill
  EXPECT_EQ(sent[1].name, "Untitled");
  EXPECT_EQ(sent[1].options.copies, 1u);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Created print job: Invoice"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Successfully created 2 print jobs"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Print job " + std::to_string(sent[0].id) + " added to queue"));
  // Intake broadcasts no event.
  EXPECT_TRUE(events().empty());  // intake announces nothing

  // The same message again: every entry is known.
  logs.clear();
  // Job 41 is known by its cloud id, even with a different URL, so nothing new is saved or queued.
  ASSERT_TRUE(jobs(R"({"action":"jobs","payload":[{"id":41,"printer_name":"P1","document_url":"http://x/a.pdf"}]})"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Job 41 already exists, skipping"));
  EXPECT_FALSE(logs.contains("Successfully created"));
  EXPECT_TRUE(queued().empty());
}

TEST_F(CloudHandler, ModesDecideWhatIsSavedAndQueued) {
  testing::LogCapture logs;
  // In Confirm mode the job is saved as pending and not queued.
  ASSERT_TRUE(engine_.job_handling->set(JobHandlingMode::Confirm));
  ASSERT_TRUE(jobs(R"({"action":"jobs","payload":[{"id":1,"title":"A","printer_name":"P1","document_url":"http://h/a.pdf"}]})"));
  EXPECT_EQ(rows("cloud_job_id, name, status"), "1|A|pending\n");
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Job 1 requires confirmation"));
  EXPECT_TRUE(logs.contains("saved but not queued (status: pending)"));

  // In Reject mode the row is saved as failed, with the refusal as its error.
  ASSERT_TRUE(engine_.job_handling->set(JobHandlingMode::Reject));
  ASSERT_TRUE(jobs(R"({"action":"jobs","payload":[{"id":2,"title":"B","printer_name":"P1","document_url":"http://h/b.pdf"}]})"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Job 2 rejected due to reject mode"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to create print job B: Print job rejected due to reject mode"));
  // The refused job's row says so, and keeps the cloud job from being taken again.
  EXPECT_EQ(rows("cloud_job_id, name, status, error"),
            "1|A|pending|\n2|B|failed|Print job rejected due to reject mode\n");
  // Switching back to Silent does not take job 2 again: its failed row still marks it as known.
  ASSERT_TRUE(engine_.job_handling->set(JobHandlingMode::Silent));
  ASSERT_TRUE(jobs(R"({"action":"jobs","payload":[{"id":2,"title":"B","printer_name":"P1","document_url":"http://h/b.pdf"}]})"));
  EXPECT_TRUE(logs.contains("Job 2 already exists, skipping"));
  EXPECT_TRUE(queued().empty());
}

TEST_F(CloudHandler, EntriesThatCannotBeReadOrMadeAreSkippedOrFailed) {
  testing::LogCapture logs;
  testing::write_file(dir_ / "secret.txt", "private");
  const std::string local = (dir_ / "secret.txt").string();
  // Ids that are not integers within the range of std::int64_t (7.0, "7", 2^63), entries that are
  // not objects, and entries without printer_name or document_url leave no row. Copies outside the
  // range of std::uint32_t fail with only a log line, and non-integer copies fall back to 1. File
  // URLs, plain paths, empty or unparsable URLs and an unknown printer each get a failed row.
  ASSERT_TRUE(jobs(R"({"action":"jobs","payload":[
      {"id":7.0,"printer_name":"P1","document_url":"http://h/a.pdf"},
      {"id":"7","printer_name":"P1","document_url":"http://h/a.pdf"},
      {"id":9223372036854775808,"printer_name":"P1","document_url":"http://h/a.pdf"},
      "not an object",
      {"id":8,"document_url":"http://h/a.pdf"},
      {"id":9,"printer_name":"P1"},
      {"id":10,"title":"Neg","printer_name":"P1","document_url":"http://h/a.pdf","copies":-1},
      {"id":11,"title":"Huge","printer_name":"P1","document_url":"http://h/a.pdf","copies":4294967296},
      {"id":12,"title":"Max","printer_name":"P1","document_url":"http://h/a.pdf","copies":4294967295},
      {"id":13,"title":"Text","printer_name":"P1","document_url":"http://h/a.pdf","copies":"3"},
      {"id":14,"title":"Frac","printer_name":"P1","document_url":"http://h/a.pdf","copies":2.5},
      {"id":15,"title":"File","printer_name":"P1","document_url":"file://)" + local + R"("},
      {"id":16,"title":"Path","printer_name":"P1","document_url":")" + local + R"("},
      {"id":17,"title":"Empty","printer_name":"P1","document_url":""},
      {"id":18,"title":"Case","printer_name":"p1","document_url":"http://h/a.pdf"},
      {"id":19,"title":"Bad","printer_name":"P1","document_url":"http://[::1/x?sig=abc"}]})"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to create print job Neg: Invalid number of copies: -1"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to create print job Huge: Invalid number of copies: 4294967296"));
  // Logged for id 17, whose empty URL cannot be parsed.
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to store document: "));
  // Printer names match case-sensitively, so "p1" is not found.
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to create print job Case: Printer not found: p1"));
  // Three entries were created: ids 12, 13 and 14.
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Successfully created 3 print jobs"));
  // The signature in id 19's URL never reaches the module's log lines.
  for (const auto& record : logs.records())
    if (record.target == "zembrit::cloudprint") {
      EXPECT_EQ(record.message.find("sig=abc"), std::string::npos);
    }
  const std::string refused = "Unsupported document URL: only http and https addresses are accepted";
  // Only entries that got past their reading have rows. Failed rows keep copies at its default of
  // 1.
  EXPECT_EQ(rows("cloud_job_id, name, status, options_copies, error"),
            "12|Max|queued|4294967295|\n"
            "13|Text|queued|1|\n"
            "14|Frac|queued|1|\n"
            "15|File|failed|1|" + refused + " (file://" + local + ")\n"
            "16|Path|failed|1|" + refused + " (" + local + ")\n"
            "17|Empty|failed|1|Failed to store document: Failed to parse URL: relative URL without a base\n"
            "18|Case|failed|1|Printer not found: p1\n"
            "19|Bad|failed|1|Failed to create document from URL: http://[::1/x\n");
  // No local file went into the blob store.
  for (const auto& entry : std::filesystem::directory_iterator(engine_.folders.blobs_dir))
    EXPECT_NE(testing::read_file(entry.path()), "private") << entry.path();
  // Only the three created jobs, 12, 13 and 14, reach the queue.
  EXPECT_EQ(queued().size(), 3u);
}

TEST_F(CloudHandler, InvalidPayloadsAndAClosedQueue) {
  // A message that is not an object, one with no payload, and one whose payload is not an array
  // all fail the whole message.
  for (const char* message : {R"([1])", R"({"action":"jobs"})", R"({"action":"jobs","payload":{}})"}) {
    auto handled = jobs(message);
    ASSERT_FALSE(handled) << message;
    EXPECT_EQ(handled.error().message, "Invalid jobs payload");
  }
  testing::LogCapture logs;
  // An empty payload succeeds and logs nothing at all.
  ASSERT_TRUE(jobs(R"({"action":"jobs","payload":[]})"));
  EXPECT_TRUE(logs.records().empty()) << logs.text();

  // Once the receiver is closed, sending fails. The row already saved is marked failed with the
  // send error, and no success is counted.
  engine_.jobs.receiver->blocking_lock()->close();
  ASSERT_TRUE(jobs(R"({"action":"jobs","payload":[{"id":3,"title":"C","printer_name":"P1","document_url":"http://h/c.pdf"}]})"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to send job to print queue: channel closed"));
  EXPECT_FALSE(logs.contains("Successfully created"));
  EXPECT_EQ(rows("cloud_job_id, name, status, error"), "3|C|failed|Failed to send job to print queue: channel closed\n");
}

// A confirmation for another channel changes nothing. A confirmation for CloudPrintChannel sets
// the flag and announces Established, and each later ping announces it again, which gives three
// events.
TEST_F(CloudHandler, NotificationsSetTheFlagAndAnnounceTheConnection) {
  events_.emplace(engine_.event_sender.subscribe());
  testing::LogCapture logs;
  auto established = AppEvent(CloudPrintEvent::Established{""});
  run_task(handler_->on_subscription_confirmed("Other"));
  EXPECT_FALSE(flag());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Subscription confirmed for channel: Other"));
  run_task(handler_->on_subscription_confirmed("CloudPrintChannel"));
  EXPECT_TRUE(flag());
  run_task(handler_->on_ping());
  run_task(handler_->on_ping());
  EXPECT_EQ(events(), (std::vector<AppEvent>{established, established, established}));
  EXPECT_TRUE(logs.contains(log::Level::Trace, "Received ping from server"));

  // A token is set so the test can show that a reason cased differently does not sign out.
  engine_.token->set("tok");
  run_task(handler_->on_disconnect(std::nullopt));
  EXPECT_FALSE(flag());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Server requested disconnect: None"));
  run_task(handler_->on_disconnect("Unauthorized"));
  EXPECT_EQ(engine_.token->get(), "tok");
  // This ping still announces Established, because a disconnect does not clear the confirmed
  // subscription.
  run_task(handler_->on_ping());
  run_task(handler_->on_disconnected());
  EXPECT_FALSE(flag());
  EXPECT_EQ(events(), (std::vector<AppEvent>{AppEvent(CloudPrintEvent::Disconnected{""}),
                                             AppEvent(CloudPrintEvent::Disconnected{"Unauthorized"}), established,
                                             AppEvent(CloudPrintEvent::Disconnected{""})}));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Disconnected from ActionCable server"));
}

TEST_F(CloudHandler, UnauthorizedSignsOutInMemoryAndOnDisk) {
  // A token file is stored on disk and the same token is set in memory, so the test can show that
  // both are cleared.
  ASSERT_TRUE(app_state::save_oauth_token(engine_.folders.preference_dir, "old-token", [] { return Result<std::string>("m"); }));
  ASSERT_TRUE(std::filesystem::exists(app_state::oauth_token_path(engine_.folders.preference_dir)));
  engine_.token->set("old-token");
  testing::LogCapture logs;
  run_task(handler_->on_disconnect("unauthorized"));
  // The handler's token() now reports no token, and the file is gone.
  EXPECT_EQ(run_task(handler_->token()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(app_state::oauth_token_path(engine_.folders.preference_dir)));
  EXPECT_TRUE(logs.contains(log::Level::Warn, R"(Server requested disconnect: Some("unauthorized"))"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Unauthorized access, clearing login status"));
  // user_agent() returns the deps' text unchanged.
  EXPECT_EQ(run_task(handler_->user_agent()), deps_.user_agent);
}

TEST_F(CloudHandler, MessagesAreRoutedByChannelAndActionAndLoggedWithoutQueries) {
  testing::LogCapture logs;
  auto message = [&](const std::string& channel, const std::string& json) {
    run_task(handler_->on_message(channel, Json::parse(json)));
  };
  // A non-string action is logged but not warned about.
  message("CloudPrintChannel", R"({"action":1})");
  // A jobs message on another channel takes nothing, so no row is made for id 1.
  message("Other", R"({"action":"jobs","payload":[{"id":1,"printer_name":"P1","document_url":"http://h/a"}]})");
  message("CloudPrintChannel", R"(["jobs"])");
  // Only this string action counts as unknown.
  message("CloudPrintChannel", R"({"action":"dance"})");
  // A payload that is not an array is logged as an intake error.
  message("CloudPrintChannel", R"({"action":"jobs","payload":"x"})");
  message("CloudPrintChannel",
          R"({"action":"jobs","payload":[{"id":5,"printer_name":"P1","document_url":"https://h/d.pdf?X-Amz-Signature=abc#f"}]})");
  // A document URL is redacted as the one value it is: a space or a quote does not end it.
  message("CloudPrintChannel",
          R"({"action":"jobs","payload":[{"id":6,"printer_name":"P1","document_url":"https://us er:PWSECRET@h/e.pdf?sig=a \"QSECRET#f F"}]})");
  // The user info, the text after the space and quote, the query and the fragment are all cut from
  // the logged URL.
  EXPECT_TRUE(logs.contains(
      R"(Received message on channel CloudPrintChannel: {"action":"jobs","payload":[{"id":6,"printer_name":"P1","document_url":"https://h/e.pdf"}]})"))
      << logs.text();
  // Neither secret appears anywhere in the log.
  EXPECT_EQ(logs.text().find("SECRET"), std::string::npos) << logs.text();
  EXPECT_TRUE(logs.contains(log::Level::Debug, R"(Received message on channel CloudPrintChannel: {"action":1})"));
  EXPECT_EQ(logs.count("Unknown action: "), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Unknown action: dance"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Error handling print jobs: Invalid jobs payload"));
  EXPECT_TRUE(logs.contains(
      R"(Received message on channel CloudPrintChannel: {"action":"jobs","payload":[{"id":5,"printer_name":"P1","document_url":"https://h/d.pdf"}]})"));
  for (const auto& record : logs.records())
    if (record.target == "zembrit::cloudprint") {
      EXPECT_EQ(record.message.find("X-Amz-Signature"), std::string::npos);
    }
  // Only the two CloudPrintChannel jobs, 5 and 6, were saved.
  EXPECT_EQ(rows("cloud_job_id"), "5\n6\n");  // the other channel's jobs were not taken
}

}  // namespace
}  // namespace zembrit::cloudprint
