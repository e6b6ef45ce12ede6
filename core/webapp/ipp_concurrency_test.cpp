// The IPP endpoint under the load of other clients, against the real listener: no request waits
// behind another client's wait for room on the print queue, a peer's requests wait in a line of
// its own, a Get-Jobs answer is made only as far as it can be sent, and at Quit every client of
// Print-Job hears whether its job was saved.

#include <gtest/gtest.h>

#include <span>
#include <thread>

#include "async/channel.h"
#include "async/mutex.h"
#include "context/context.h"
#include "database/database.h"
#include "ipp/codec.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "webapp/body_budget.h"
#include "webapp/http_test_util.h"
#include "webapp/ipp_test_util.h"
#include "webapp/raw_client_test_util.h"

namespace zembrit::webapp {
namespace {

using zembrit::testing::eventually;

class IppConcurrencyTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    Printer office = testing::saved_printer(engine_.db, "Office", "ipp://localhost/printers/Office");
    testing::share(engine_.shared_printers, testing::shared_service("Office", office));
  }

  std::string encoded(const ipp::Message& request) {
    auto bytes = ipp::encode(request);
    EXPECT_TRUE(bytes);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  // One IPP request to "Office" over HTTP with curl; the reply and its decoded body.
  std::pair<testing::CurlReply, ipp::Message> call(const testing::TestServer& server, const ipp::Message& request) {
    auto file = dir_ / ("ipp-" + std::to_string(files_++));
    zembrit::testing::write_file(file, encoded(request));
    auto reply = curl({"-H", "Content-Type: application/ipp", "--data-binary", "@" + file.string(),
                       server.url("/printers/Office")});
    auto decoded = ipp::decode(std::span(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size()));
    return {reply, decoded ? *decoded : ipp::Message{}};
  }

  ipp::Message print_job(const std::string& name, std::int32_t request_id) {
    ipp::Message request = testing::ipp_request(ipp::op::print_job, request_id);
    request.groups.front().set("job-name", ipp::Value::name(name));
    const std::string pdf = "%PDF-1.4\n%" + name + "\n%%EOF\n";
    request.data.assign(pdf.begin(), pdf.end());
    return request;
  }

  void fill_queue() {
    auto sender = engine_.jobs.sender->blocking_lock();
    for (std::size_t i = 0; i < kPrintQueueCapacity; ++i) ASSERT_TRUE(sender->blocking_send(PrintJob{}));
  }
  std::size_t drain_queue() {
    std::size_t n = 0;
    auto receiver = engine_.jobs.receiver->blocking_lock();
    while (receiver->try_receive()) ++n;
    return n;
  }
  std::string statuses() { return webapp::testing::job_statuses(engine_.db); }

  int files_ = 0;
};

std::int32_t job_id_of(const ipp::Message& answer) {
  const ipp::Group* job = answer.group(ipp::group_tag::job);
  const ipp::Attribute* id = job ? job->find("job-id") : nullptr;
  return id && !id->values.empty() ? id->value().as_int().value_or(0) : 0;
}

// The print queue is full and nothing takes from it: a Print-Job waits for room, and the same
// client's (and anyone's) other requests are answered meanwhile; the job goes on the queue once
// there is room.
TEST_F(IppConcurrencyTest, OtherRequestsAreAnsweredWhileAPrintJobWaitsForRoom) {
  testing::TestServer server(deps_);
  fill_queue();
  std::pair<testing::CurlReply, ipp::Message> printed;
  std::thread waiting([&] { printed = call(server, print_job("waiting", 3)); });
  ASSERT_TRUE(eventually([&] { return engine_.jobs.sender->is_locked(); }));

  for (std::uint16_t operation : {ipp::op::validate_job, ipp::op::get_jobs, ipp::op::get_job_attributes}) {
    SCOPED_TRACE(operation);
    ipp::Message request = testing::ipp_request(operation, 4);
    if (operation == ipp::op::get_job_attributes) request.groups.front().set("job-id", ipp::Value::integer(1));
    auto [reply, answer] = call(server, request);
    ASSERT_EQ(reply.status, 200) << reply.stderr_text;
    EXPECT_EQ(answer.code, ipp::status::successful_ok);
    EXPECT_EQ(answer.request_id, 4);
  }
  EXPECT_EQ(statuses(), "waiting queued\n");

  // Room: the waiting job goes on the queue, and then its client hears its job-id.
  std::size_t taken = drain_queue();
  waiting.join();
  taken += drain_queue();
  EXPECT_EQ(taken, kPrintQueueCapacity + 1);
  EXPECT_EQ(printed.second.code, ipp::status::successful_ok) << printed.first.stderr_text;
  EXPECT_GT(job_id_of(printed.second), 0);
}

// A Get-Jobs answer longer than the replies' memory left is refused busy (HTTP 200) before it is
// made whole; `limit` makes it short enough to be answered.
TEST_F(IppConcurrencyTest, AGetJobsAnswerIsMadeOnlyAsFarAsItCanBeSent) {
  ServeOptions options;
  options.replies = std::make_shared<BodyBudget>(std::size_t{256} << 10, std::size_t{256} << 10);
  testing::TestServer server(deps_, options);
  const std::string long_name(4000, 'n');
  for (int i = 0; i < 100; ++i) testing::stored_job(engine_.db, long_name + std::to_string(i), "Office", "queued", {});

  struct Case {
    std::optional<std::int32_t> limit;
    std::uint16_t status;
    std::size_t groups;
  };
  for (const Case& c : {Case{std::nullopt, ipp::status::server_error_busy, 0}, Case{10, ipp::status::successful_ok, 10}}) {
    SCOPED_TRACE(c.limit.value_or(0));
    ipp::Message request = testing::ipp_request(ipp::op::get_jobs, 9);
    if (c.limit) request.groups.front().set("limit", ipp::Value::integer(*c.limit));
    auto [reply, answer] = call(server, request);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(answer.code, c.status);
    EXPECT_EQ(answer.request_id, 9);
    std::size_t groups = 0;
    for (const auto& group : answer.groups) groups += group.tag == ipp::group_tag::job;
    EXPECT_EQ(groups, c.groups);
  }
}

// Quit while two Print-Jobs wait for room on the full queue (as when the job loop has stopped
// taking jobs at Quit): both hear successful-ok with their saved job's id (they print at the next
// start); a Print-Job after Quit is answered server-error-service-unavailable and nothing saved.
TEST_F(IppConcurrencyTest, AtQuitEveryPrintJobClientHearsWhetherItsJobWasSaved) {
  testing::TestServer server(deps_);
  fill_queue();
  zembrit::testing::LogCapture logs;
  std::pair<testing::CurlReply, ipp::Message> replies[2];
  std::thread first([&] { replies[0] = call(server, print_job("first", 11)); });
  ASSERT_TRUE(eventually([&] { return engine_.jobs.sender->is_locked(); }));
  std::thread second([&] { replies[1] = call(server, print_job("second", 12)); });
  ASSERT_TRUE(eventually([&] { return engine_.jobs.sender->waiting() == 1; }));
  EXPECT_EQ(statuses(), "first queued\nsecond queued\n");
  EXPECT_EQ(deps_.print_replies.count(), 2u);

  engine_.quit.cancel();
  first.join();
  second.join();
  auto jobs = database::list_print_jobs(engine_.db, std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(jobs);
  for (const auto& [reply, answer] : replies) {
    EXPECT_EQ(reply.status, 200) << reply.stderr_text;
    EXPECT_EQ(answer.code, ipp::status::successful_ok);
    const std::int32_t id = job_id_of(answer);
    EXPECT_TRUE(std::ranges::any_of(*jobs, [&](const PrintJob& job) { return job.id == id; })) << id;
  }
  EXPECT_TRUE(deps_.print_replies.wait_until_none(std::chrono::steady_clock::now() + zembrit::testing::kPatience));
  EXPECT_TRUE(logs.contains("stays queued for the next start")) << logs.text();
  EXPECT_EQ(drain_queue(), kPrintQueueCapacity);

  auto [late_reply, late] = call(server, print_job("late", 13));
  EXPECT_EQ(late_reply.status, 200);
  EXPECT_EQ(late.code, ipp::status::server_error_service_unavailable);
  EXPECT_EQ(late.request_id, 13);
  EXPECT_EQ(job_id_of(late), 0);
  EXPECT_EQ(statuses(), "first queued\nsecond queued\n");
}

// A client still sending the body of a print submission at Quit is answered 503 at once (the
// rest of its body is not waited for), nothing is saved, and Quit waits for that answer.
TEST_F(IppConcurrencyTest, AtQuitAClientStillSendingItsBodyIsRefusedAtOnce) {
  testing::TestServer server(deps_);
  struct Case {
    std::string path;
    std::string content_type;
  };
  const Case cases[] = {{"/printers/Office", "application/ipp"}, {"/api/print", "application/json"}};
  std::vector<std::unique_ptr<testing::RawClient>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<testing::RawClient>(server.port()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send("POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                                     c.content_type + "\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, ' ')));
  }
  ASSERT_TRUE(eventually([&] { return deps_.print_replies.count() == std::size(cases); }));
  engine_.quit.cancel();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    const std::string reply = clients[i]->read_reply();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply;
  }
  EXPECT_TRUE(deps_.print_replies.wait_until_none(std::chrono::steady_clock::now() + zembrit::testing::kPatience));
  EXPECT_EQ(statuses(), "");
}

}  // namespace
}  // namespace zembrit::webapp
