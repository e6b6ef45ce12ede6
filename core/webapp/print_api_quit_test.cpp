// POST "/api/print" when the program quits: every client hears whether its job was saved.

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "async/channel.h"
#include "async/mutex.h"
#include "context/context.h"
#include "database/database.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "webapp/http_test_util.h"

namespace zembrit::webapp {
namespace {

class PrintApiAtQuit : public testing::ServiceTest {
 protected:
  void SetUp() override {
    Printer office;
    office.name = "Office";
    office.state = "idle";
    ASSERT_TRUE(database::save_printer(engine_.db, office));
  }
  testing::CurlReply post(const std::string& name) {
    const auto file = dir_ / ("body-" + name);
    zembrit::testing::write_file(file, nlohmann::json{{"printer_name", "Office"},
                                                      {"name", name},
                                                      {"document", {{"url", "data:text/plain,hello"}}}}
                                           .dump());
    return curl({"-H", "Content-Type: application/json", "--data-binary", "@" + file.string(),
                 server_->url("/api/print")});
  }
  std::string statuses() {
    auto jobs = database::list_print_jobs(engine_.db, std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(jobs);
    std::string out;
    if (jobs)
      for (auto it = jobs->rbegin(); it != jobs->rend(); ++it) out += it->name + " " + it->status + "\n";
    return out;
  }

  std::unique_ptr<testing::TestServer> server_ = std::make_unique<testing::TestServer>(deps_);
};

// The print queue is full and nothing takes from it, as when the job loop has stopped taking jobs
// at Quit: the clients waiting for room are told at Quit that their jobs are saved (they print at
// the next start), and a client after Quit is refused with nothing saved.
TEST_F(PrintApiAtQuit, ClientsWaitingForRoomHearTheirJobIsSavedAndLaterOnesAreRefused) {
  {
    auto sender = engine_.jobs.sender->blocking_lock();
    for (std::size_t i = 0; i < kPrintQueueCapacity; ++i) ASSERT_TRUE(sender->blocking_send(PrintJob{}));
  }
  zembrit::testing::LogCapture logs;
  testing::CurlReply replies[2];
  std::thread first([&] { replies[0] = post("first"); });
  // The first waits for room holding the sender, the second for the sender.
  ASSERT_TRUE(zembrit::testing::eventually([&] { return engine_.jobs.sender->is_locked(); }));
  std::thread second([&] { replies[1] = post("second"); });
  ASSERT_TRUE(zembrit::testing::eventually([&] { return engine_.jobs.sender->waiting() == 1; }));
  EXPECT_EQ(statuses(), "first queued\nsecond queued\n");
  EXPECT_EQ(deps_.print_replies.count(), 2u);

  engine_.quit.cancel();
  first.join();
  second.join();
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, 200) << reply.stderr_text;
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << reply.body;
    EXPECT_GT(body.value("id", 0), 0);
    EXPECT_EQ(body.value("status", ""), "queued");
  }
  EXPECT_TRUE(deps_.print_replies.wait_until_none(std::chrono::steady_clock::now() + zembrit::testing::kPatience));
  EXPECT_TRUE(logs.contains("stays queued for the next start")) << logs.text();
  // Nothing more went on the queue: both print from their rows at the next start.
  {
    auto receiver = engine_.jobs.receiver->blocking_lock();
    std::size_t waiting = 0;
    while (receiver->try_receive()) ++waiting;
    EXPECT_EQ(waiting, kPrintQueueCapacity);
  }

  const auto late = post("late");
  EXPECT_EQ(late.status, 503) << late.stderr_text;
  EXPECT_EQ(statuses(), "first queued\nsecond queued\n");
  EXPECT_TRUE(logs.contains("Refused a print job: the program is quitting"));
}

}  // namespace
}  // namespace zembrit::webapp
