// POST "/api/print" when the program quits: every client hears whether its job was saved.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "async/channel.h"
#include "async/mutex.h"
#include "context/context.h"
#include "database/database.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "webapp/body_budget.h"
#include "webapp/http_test_util.h"
#include "webapp/raw_client_test_util.h"
#include "webapp/router.h"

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
  std::string statuses() { return webapp::testing::job_statuses(engine_.db); }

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

// The most a TCP connection here holds on the sending side (the largest send buffer).
std::size_t largest_send_buffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, initial = 0, most = 0;
  if (in >> least >> initial >> most && most > 0) return most;
  return std::size_t{4} << 20;
}

// Quit waits until the clients' replies have been written, not only made: while a reply is still
// on its way to a client that reads slowly, the submissions Quit waits for are not done, and once
// the client has read everything they are. Replies larger than the sockets between them hold: a
// body the job reader refuses comes back quoted in the answer. They are asked for one after
// another on one connection whose client reads nothing at first, so one of them cannot be written.
TEST_F(PrintApiAtQuit, AReplyNotYetWrittenHoldsTheWaitOfQuit) {
  auto replies_memory = std::make_shared<BodyBudget>(std::size_t{256} << 20, std::size_t{128} << 20);
  ServeOptions options;
  options.replies = replies_memory;
  testing::TestServer server(deps_, options);
  const std::string body = "\"" + std::string(kRequestBodyLimit - 64, 'x') + "\"";
  std::ostringstream request;
  request << "POST /api/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          << "Content-Length: " << body.size() << "\r\n\r\n"
          << body;
  const std::size_t requests = largest_send_buffer() / body.size() + 2;
  std::string pipelined;
  for (std::size_t i = 0; i < requests; ++i) pipelined += request.str();

  testing::RawClient client(server.port(), "127.0.0.1", "127.0.0.1", 4096);
  ASSERT_TRUE(client.connected());
  // The service reads the next request only once the reply before it is written.
  std::thread sender([&] { (void)client.send(pipelined); });
  struct Joined {
    testing::RawClient& client;
    std::thread& sender;
    ~Joined() {
      client.shut_down();
      sender.join();
    }
  } joined{client, sender};
  // A print reply is being written (it holds its memory) while its submission is still counted,
  // and nothing moves on the connection any more: the state it stays in until the client reads.
  // (Earlier replies fit in the sockets' buffers and are written.)
  const auto writing = [&] { return replies_memory->used() >= body.size() && deps_.print_replies.count() == 1; };
  const bool held = zembrit::testing::eventually([&] {
    if (!writing()) return false;
    const auto before = client.queued();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return writing() && client.queued() == before;
  });
  EXPECT_TRUE(held) << "replies hold " << replies_memory->used() << " bytes, " << deps_.print_replies.count()
                    << " submissions are counted";
  EXPECT_FALSE(deps_.print_replies.wait_until_none(std::chrono::steady_clock::now()));

  for (std::size_t i = 0; i < requests; ++i) {
    const std::string reply = client.read_reply(zembrit::testing::kPatience);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 422")) << i << ": " << reply.substr(0, 200);
    ASSERT_GT(reply.size(), body.size()) << i;
  }
  EXPECT_TRUE(deps_.print_replies.wait_until_none(std::chrono::steady_clock::now() + zembrit::testing::kPatience));
  EXPECT_EQ(statuses(), "");
}

}  // namespace
}  // namespace zembrit::webapp
