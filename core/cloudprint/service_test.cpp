#include "cloudprint/service.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "actioncable/frames.h"
#include "async/channel.h"
#include "async/mutex.h"
#include "cloudprint/deps_test_util.h"
#include "reactor/cloud_print_task.h"
#include "database/database.h"
#include "tests/support/eventually.h"
#include "tests/support/background_runtime.h"
#include "tests/support/cable/cable_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_cli.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace zembrit::cloudprint {
namespace {

using namespace std::chrono_literals;
using testing::CableServer;

const char* kSubscribe = R"({"command":"subscribe","identifier":"{\"channel\":\"CloudPrintChannel\"}"})";
const char* kUnsubscribe = R"({"command":"unsubscribe","identifier":"{\"channel\":\"CloudPrintChannel\"}"})";

// The service loop over the engine's pieces in a temporary folder, with every period shortened.
class CloudService : public ::testing::Test {
 protected:
  void SetUp() override {
    events_.emplace(engine_.event_sender.subscribe());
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
    deps_.endpoint = endpoint;
    reactor::cloud_print_task(deps_, rt_.executor(), options_);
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
  testing::TestEngine engine_{dir_.path()};
  CloudPrintDeps deps_ = test_deps(engine_);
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
  engine_.printers->upsert(printer);
  start(server.url("//"));
  EXPECT_TRUE(logs_.wait_for("Starting CloudPrint service..."));
  // Three polls without a token.
  for (int i = 0; i < 3; ++i) advance(options_.timings.token_poll);
  ASSERT_TRUE(logs_.wait_for("No OAuth token available, waiting..."));
  EXPECT_EQ(server.connection_count(), 0u);
  while (auto got = events_->try_receive()) ADD_FAILURE() << "event without a token";
  EXPECT_TRUE(logs_.contains(log::Level::Trace, "No OAuth token available, waiting..."));

  engine_.token->set("tok-1");
  EXPECT_EQ(server.connection_count(), 0u) << "the token is looked for after the poll period";
  advance(options_.timings.token_poll);
  ASSERT_TRUE(server.wait_for_connections(1, 2s));
  auto handshake = server.handshake(0);
  EXPECT_EQ(handshake.target, "/cable");
  EXPECT_EQ(handshake.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(handshake.header("User-Agent"), deps_.user_agent);
  ASSERT_TRUE(wait_event(CloudPrintEvent::Established{""}));
  // Two report periods once the subscription is confirmed: two reports at least.
  advance(options_.timings.appear);
  ASSERT_TRUE(server.wait_for_received(0, 2));
  advance(options_.timings.appear);
  ASSERT_TRUE(server.wait_for_received(0, 3));
  auto frames = server.received(0);
  EXPECT_EQ(frames[0], kSubscribe);
  actioncable::Json data = actioncable::Json::object();
  data["printers"] = actioncable::Json::array({engine_.printers->snapshot()[0].to_json()});
  EXPECT_EQ(frames[1], actioncable::compact(actioncable::message_frame(kChannel, "appear", data)));
  EXPECT_EQ(frames[2], frames[1]);
  EXPECT_TRUE(wait_event(CloudPrintEvent::Established{""}));
  EXPECT_TRUE(logs_.contains(log::Level::Debug, "Successfully connected and subscribed to CloudPrintChannel"));
  EXPECT_TRUE(logs_.wait_for("Sent printer update successfully"));
}

TEST_F(CloudService, SendsNoReportWhileTheSubscriptionIsUnconfirmed) {
  CableServer server({.confirm_subscriptions = false});
  engine_.token->set("tok");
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

// A subscription the server rejects or never confirms is announced as not receiving (pings do
// not count as established) and sent again after growing pauses until it is confirmed.
class CloudSubscription : public CloudService {
 protected:
  void three_subscribes(CableServer& server, const std::string& reason) {
    engine_.token->set("tok");
    options_.timings.confirm = 100ms;
    options_.timings.resubscribe_first = 50ms;
    options_.timings.appear = 10s;
    options_.timings.check = 10s;
    start(server.url());
    ASSERT_TRUE(server.wait_for_connections(1, 2s));
    ASSERT_TRUE(server.wait_for_received(0, 1));
    server.send_text(R"({"type":"ping","message":1})");
    // The clock moves on in steps that give the service time to take each one.
    // A server ignores a second subscribe while it holds the first unconfirmed (Rails does): an
    // unconfirmed subscription is dropped before it is sent again; a rejected one is gone.
    const bool rejected = reason.ends_with("rejected the subscription");
    const std::size_t frames_wanted = rejected ? 3 : 5;
    for (int i = 0; i < 400 && !server.wait_for_received(0, frames_wanted, 10ms); ++i) advance(25ms);
    ASSERT_GE(server.received(0).size(), frames_wanted) << "the subscription is not sent again";
    const auto frames = server.received(0);
    for (std::size_t i = 0; i < frames.size(); ++i)
      EXPECT_EQ(frames[i], rejected || i % 2 == 0 ? kSubscribe : kUnsubscribe) << i;
    ASSERT_TRUE(wait_event(CloudPrintEvent::Disconnected{reason}));
    EXPECT_TRUE(logs_.contains(log::Level::Warn, "Subscription to CloudPrintChannel "));
  }
};

TEST_F(CloudSubscription, ARejectedSubscriptionIsSentAgainUntilConfirmed) {
  CableServer server({.reject_subscriptions = 2});
  const std::string reason = std::string(kCloudNotReceiving) + "the server rejected the subscription";
  three_subscribes(server, reason);
  // The third subscribe is confirmed: established at last, and no sooner.
  ASSERT_TRUE(wait_event(CloudPrintEvent::Established{""}));
  EXPECT_LT(std::find(seen_.begin(), seen_.end(), AppEvent(CloudPrintEvent::Disconnected{reason})),
            std::find(seen_.begin(), seen_.end(), AppEvent(CloudPrintEvent::Established{""})));
}

TEST_F(CloudSubscription, ANeverConfirmedSubscriptionIsSentAgainAndNeverEstablished) {
  CableServer server({.confirm_subscriptions = false});
  three_subscribes(server, std::string(kCloudNotReceiving) + "the server has not confirmed the subscription");
  EXPECT_EQ(std::count(seen_.begin(), seen_.end(), AppEvent(CloudPrintEvent::Established{""})), 0)
      << "a ping made the unconfirmed channel established";
}

// A restarted server takes commands only once it has welcomed a connection: the subscribe waits
// for the welcome, so each reconnection ends up subscribed.
TEST_F(CloudService, AfterAServerRestartTheNewConnectionIsSubscribedOnceWelcomed) {
  CableServer server({.welcome = false, .ignore_until_welcomed = true});
  engine_.token->set("tok");
  start(server.url());
  for (std::size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(server.wait_for_connections(round + 1, 5s));
    // The service waits for the welcome on its clock.
    zembrit::testing::eventually([&] { return clock_->pending_timers() > 0; });
    server.send_text(R"({"type":"welcome"})", round);
    ASSERT_TRUE(server.wait_for_received(round, 1));
    EXPECT_EQ(server.received(round)[0], kSubscribe);
    ASSERT_TRUE(wait_event(CloudPrintEvent::Established{""})) << "not subscribed after the restart";
    seen_.clear();
    server.restart();
    ASSERT_TRUE(check_until(CloudPrintEvent::Disconnected{"Connection lost"}));
    advance(options_.timings.lost_retry);
  }
}

TEST_F(CloudService, ALostConnectionIsAnnouncedAndRetried) {
  CableServer server;
  engine_.token->set("tok");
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
    engine_.token->set("tok");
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
  engine_.token->set("old");
  start(server.url());
  ASSERT_TRUE(wait_event(CloudPrintEvent::Disconnected{"Connection failed: HTTP error: 401 Unauthorized"}));
  engine_.token->set("new");
  advance(options_.timings.connect_retry);
  ASSERT_TRUE(server.wait_for_connections(2, 3s));
  EXPECT_EQ(server.handshake(1).header("Authorization"), "Bearer new");
  EXPECT_TRUE(logs_.contains(log::Level::Error, "Failed to connect: HTTP error: 401 Unauthorized"));
}

TEST_F(CloudService, AnUnauthorizedDisconnectSignsOutAndStopsReconnecting) {
  CableServer server;
  engine_.token->set("tok");
  start(server.url());
  ASSERT_TRUE(server.wait_for_connections(1, 2s));
  ASSERT_TRUE(wait_event(CloudPrintEvent::Established{""}));
  server.send_text(R"({"type":"disconnect","reason":"unauthorized","reconnect":false})");
  ASSERT_TRUE(wait_event(CloudPrintEvent::Disconnected{"unauthorized"}));
  server.close(1000);
  ASSERT_TRUE(check_until(CloudPrintEvent::Disconnected{"Connection lost"}));
  EXPECT_EQ(engine_.token->get(), std::nullopt);
  // The pause after the loss, then token polls: without a token nothing connects.
  advance(options_.timings.lost_retry);
  for (int i = 0; i < 3; ++i) advance(options_.timings.token_poll);
  ASSERT_TRUE(logs_.wait_for("No OAuth token available, waiting..."));
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(CloudService, JobsFromTheServerReachTheDatabaseAndTheQueue) {
  Printer printer;
  printer.name = "P1";
  ASSERT_TRUE(database::save_printer(engine_.db, printer));
  CableServer server;
  engine_.token->set("tok");
  start(server.url());
  ASSERT_TRUE(server.wait_for_connections(1, 2s));
  server.send_text(
      R"({"identifier":"{\"channel\":\"CloudPrintChannel\"}","message":{"action":"jobs","payload":[{"id":77,"title":"Label","printer_name":"P1","document_url":"https://files.example/l.pdf?token=x"}]}})");
  std::optional<PrintJob> job;
  ASSERT_TRUE(zembrit::testing::eventually([&] {
    if (auto got = engine_.jobs.receiver->blocking_lock()->try_receive()) job = std::move(*got);
    return job.has_value();
  }));
  EXPECT_EQ(job->cloud_job_id, 77);
  EXPECT_EQ(job->name, "Label");
  EXPECT_EQ(job->status, "queued");
  auto rows = testing::sqlite3_cli(engine_.folders.db_path, "SELECT cloud_job_id, status FROM print_jobs;");
  EXPECT_EQ(rows.out, "77|queued\n");
  EXPECT_TRUE(logs_.contains("Received message on channel CloudPrintChannel: "));
  for (const auto& record : logs_.records())
    if (record.target.starts_with("zembrit::cloudprint") || record.target.starts_with("zembrit::actioncable")) {
      EXPECT_EQ(record.message.find("token=x"), std::string::npos) << record.message;
    }
}

}  // namespace
}  // namespace zembrit::cloudprint
