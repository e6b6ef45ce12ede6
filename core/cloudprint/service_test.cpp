#include "cloudprint/service.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actioncable/frames.h"
#include "async/channel.h"
#include "async/mutex.h"
#include "reactor/cloud_print_task.h"
#include "context/context.h"
#include "database/database.h"
#include "tests/support/eventually.h"
#include "tests/support/background_runtime.h"
#include "tests/support/cable/cable_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_context.h"

namespace zembrit::cloudprint {
namespace {

using namespace std::chrono_literals;
using testing::CableServer;

const char* kSubscribe = R"({"command":"subscribe","identifier":"{\"channel\":\"CloudPrintChannel\"}"})";

// The service loop over a test context, with every period shortened.
class CloudService : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = testing::make_test_context(dir_.path());
    ASSERT_TRUE(ctx) << ctx.error().message;
    ctx_ = *ctx;
    events_.emplace(ctx_->event_sender.subscribe());
    options_.timings = {.token_poll = 50ms, .appear = 100ms, .check = 150ms, .connect_retry = 100ms,
                        .subscribe_retry = 50ms, .lost_retry = 100ms};
    options_.clock = clock_;
  }
  // Moves the service's clock on, once the service waits on it.
  void advance(std::chrono::milliseconds by) {
    zembrit::testing::eventually([&] { return clock_->pending_timers() > 0; });
    ASSERT_GT(clock_->pending_timers(), 0u) << "the service does not wait on its clock";
    clock_->advance(by);
  }
  void start(const std::string& endpoint) {
    ctx_->endpoint = endpoint;
    reactor::cloud_print_task(cloudprint::cloud_print_deps(ctx_), rt_.executor(), options_);
  }
  // Moves the clock on by check periods until `event` is seen: a check may come while the client
  // is still ending the connection, and then only the next check sees it gone.
  bool check_until(const AppEvent& event) {
    for (int i = 0; i < 20; ++i) {
      advance(options_.timings.check);
      if (wait_event(event, 2s)) return true;
    }
    return false;
  }
  // Waits until the events seen so far include `event` (collected into seen_).
  bool wait_event(const AppEvent& event, std::chrono::milliseconds timeout = zembrit::testing::kPatience) {
    return zembrit::testing::eventually(
        [&] {
          while (auto got = events_->try_receive()) seen_.push_back(std::move(*got));
          return std::count(seen_.begin(), seen_.end(), event) > 0;
        },
        timeout);
  }

  testing::TempDir dir_;
  testing::LogCapture logs_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<AppContext> ctx_;
  std::optional<async::BroadcastReceiver<AppEvent>> events_;
  std::vector<AppEvent> seen_;
  ServiceOptions options_;
  testing::BackgroundRuntime rt_;
};

TEST_F(CloudService, WaitsForATokenThenConnectsSubscribesAndReportsPrinters) {
  CableServer server;
  Printer printer;
  printer.name = "Office";
  printer.state = "idle";
  ctx_->upsert_printer(printer);
  start(server.url("//"));
  EXPECT_TRUE(logs_.wait_for("Starting CloudPrint service..."));
  // Three polls without a token.
  for (int i = 0; i < 3; ++i) advance(options_.timings.token_poll);
  ASSERT_TRUE(logs_.wait_for("No OAuth token available, waiting..."));
  EXPECT_EQ(server.connection_count(), 0u);
  while (auto got = events_->try_receive()) ADD_FAILURE() << "event without a token";
  EXPECT_TRUE(logs_.contains(log::Level::Trace, "No OAuth token available, waiting..."));

  ctx_->set_oauth_token("tok-1");
  EXPECT_EQ(server.connection_count(), 0u) << "the token is looked for after the poll period";
  advance(options_.timings.token_poll);
  ASSERT_TRUE(server.wait_for_connections(1, 2s));
  auto handshake = server.handshake(0);
  EXPECT_EQ(handshake.target, "/cable");
  EXPECT_EQ(handshake.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(handshake.header("User-Agent"), ctx_->user_agent);
  ASSERT_TRUE(wait_event(CloudPrintEvent::Established{""}));
  // Two report periods once the subscription is confirmed: two reports at least.
  advance(options_.timings.appear);
  ASSERT_TRUE(server.wait_for_received(0, 2));
  advance(options_.timings.appear);
  ASSERT_TRUE(server.wait_for_received(0, 3));
  auto frames = server.received(0);
  EXPECT_EQ(frames[0], kSubscribe);
  actioncable::Json data = actioncable::Json::object();
  data["printers"] = actioncable::Json::array({ctx_->printers_snapshot()[0].to_json()});
  EXPECT_EQ(frames[1], actioncable::compact(actioncable::message_frame(kChannel, "appear", data)));
  EXPECT_EQ(frames[2], frames[1]);
  EXPECT_TRUE(wait_event(CloudPrintEvent::Established{""}));
  EXPECT_TRUE(logs_.contains(log::Level::Debug, "Successfully connected and subscribed to CloudPrintChannel"));
  EXPECT_TRUE(logs_.wait_for("Sent printer update successfully"));
}

TEST_F(CloudService, SendsNoReportWhileTheSubscriptionIsUnconfirmed) {
  CableServer server({.confirm_subscriptions = false});
  ctx_->set_oauth_token("tok");
  start(server.url());
  ASSERT_TRUE(server.wait_for_connections(1, 2s));
  ASSERT_TRUE(server.wait_for_received(0, 1));
  // Six report periods and four checks pass unconfirmed.
  for (int i = 0; i < 6; ++i) advance(options_.timings.appear);
  advance(1ms);  // the service has taken the last period and waits again
  EXPECT_EQ(server.received(0), std::vector<std::string>{kSubscribe});
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_FALSE(logs_.contains("Connection lost"));
}

TEST_F(CloudService, ALostConnectionIsAnnouncedAndRetried) {
  CableServer server;
  ctx_->set_oauth_token("tok");
  start(server.url());
  ASSERT_TRUE(server.wait_for_connections(1, 2s));
  ASSERT_TRUE(wait_event(CloudPrintEvent::Established{""}));
  server.drop();
  EXPECT_TRUE(wait_event(CloudPrintEvent::Disconnected{""}));  // the handler's, at once
  ASSERT_TRUE(check_until(CloudPrintEvent::Disconnected{"Connection lost"}));  // a check finds it gone
  EXPECT_LT(std::find(seen_.begin(), seen_.end(), AppEvent(CloudPrintEvent::Disconnected{""})),
            std::find(seen_.begin(), seen_.end(), AppEvent(CloudPrintEvent::Disconnected{"Connection lost"})));
  EXPECT_TRUE(logs_.contains(log::Level::Warn, "Connection lost, reconnecting..."));
  EXPECT_TRUE(logs_.wait_for("Connection lost, will retry in 10 seconds..."));
  EXPECT_EQ(server.connection_count(), 1u) << "not before the pause";
  advance(options_.timings.lost_retry);
  ASSERT_TRUE(server.wait_for_connections(2, 2s));
  ASSERT_TRUE(server.wait_for_received(1, 1));
  EXPECT_EQ(server.received(1)[0], kSubscribe);
}

TEST_F(CloudService, FailedConnectsAreAnnouncedAndRetried) {
  {
    ctx_->set_oauth_token("tok");
    start("ftp://127.0.0.1:1/");
    ASSERT_TRUE(wait_event(CloudPrintEvent::Disconnected{"Connection failed: Invalid URL scheme"}));
    EXPECT_EQ(logs_.count("Failed to connect: Invalid URL scheme"), 1u) << "not before the pause";
    advance(options_.timings.connect_retry);
    const auto twice = [&] { return logs_.count("Failed to connect: Invalid URL scheme") >= 2; };
    EXPECT_TRUE(zembrit::testing::eventually(twice));
  }
}

TEST_F(CloudService, ARefusedTokenIsRetriedWithTheCurrentOne) {
  CableServer server({.reject_status = 401});
  ctx_->set_oauth_token("old");
  start(server.url());
  ASSERT_TRUE(wait_event(CloudPrintEvent::Disconnected{"Connection failed: HTTP error: 401 Unauthorized"}));
  ctx_->set_oauth_token("new");
  advance(options_.timings.connect_retry);
  ASSERT_TRUE(server.wait_for_connections(2, 3s));
  EXPECT_EQ(server.handshake(1).header("Authorization"), "Bearer new");
  EXPECT_TRUE(logs_.contains(log::Level::Error, "Failed to connect: HTTP error: 401 Unauthorized"));
}

TEST_F(CloudService, AnUnauthorizedDisconnectSignsOutAndStopsReconnecting) {
  CableServer server;
  ctx_->set_oauth_token("tok");
  start(server.url());
  ASSERT_TRUE(server.wait_for_connections(1, 2s));
  ASSERT_TRUE(wait_event(CloudPrintEvent::Established{""}));
  server.send_text(R"({"type":"disconnect","reason":"unauthorized","reconnect":false})");
  ASSERT_TRUE(wait_event(CloudPrintEvent::Disconnected{"unauthorized"}));
  server.close(1000);
  ASSERT_TRUE(check_until(CloudPrintEvent::Disconnected{"Connection lost"}));
  EXPECT_EQ(ctx_->oauth_token(), std::nullopt);
  // The pause after the loss, then token polls: without a token nothing connects.
  advance(options_.timings.lost_retry);
  for (int i = 0; i < 3; ++i) advance(options_.timings.token_poll);
  ASSERT_TRUE(logs_.wait_for("No OAuth token available, waiting..."));
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(CloudService, JobsFromTheServerReachTheDatabaseAndTheQueue) {
  Printer printer;
  printer.name = "P1";
  ASSERT_TRUE(database::save_printer(ctx_->db, printer));
  CableServer server;
  ctx_->set_oauth_token("tok");
  start(server.url());
  ASSERT_TRUE(server.wait_for_connections(1, 2s));
  server.send_text(
      R"({"identifier":"{\"channel\":\"CloudPrintChannel\"}","message":{"action":"jobs","payload":[{"id":77,"title":"Label","printer_name":"P1","document_url":"https://files.example/l.pdf?token=x"}]}})");
  std::optional<PrintJob> job;
  ASSERT_TRUE(zembrit::testing::eventually([&] {
    if (auto got = ctx_->job_receiver->blocking_lock()->try_receive()) job = std::move(*got);
    return job.has_value();
  }));
  EXPECT_EQ(job->cloud_job_id, 77);
  EXPECT_EQ(job->name, "Label");
  EXPECT_EQ(job->status, "queued");
  auto rows = testing::sqlite3_cli(ctx_->db_path, "SELECT cloud_job_id, status FROM print_jobs;");
  EXPECT_EQ(rows.out, "77|queued\n");
  EXPECT_TRUE(logs_.contains("Received message on channel CloudPrintChannel: "));
  for (const auto& record : logs_.records())
    if (record.target.starts_with("zembrit::cloudprint") || record.target.starts_with("zembrit::actioncable")) {
      EXPECT_EQ(record.message.find("token=x"), std::string::npos) << record.message;
    }
}

}  // namespace
}  // namespace zembrit::cloudprint
