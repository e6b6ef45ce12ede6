// The IPP endpoint under the load of other clients, against the real listener: no request waits
// behind another client's wait for room on the print queue, this machine's own clients wait in no
// line, a long Get-Jobs answer is sent in parts within the replies' room, and at Quit every
// client of Print-Job hears whether its job was saved.

#include <gtest/gtest.h>

#include <cups/cups.h>
#include <fmt/format.h>

#include <algorithm>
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
#include "webapp/ipp_server.h"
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

std::size_t job_groups(const ipp::Message& answer) {
  return static_cast<std::size_t>(
      std::ranges::count(answer.groups, ipp::group_tag::job, &ipp::Group::tag));
}

// A Get-Jobs answer longer than a part is sent in parts, each made once the one before has been
// written: the whole answer fits in replies' memory of little more than one part, a client that
// reads nothing holds one part of it, and a real IPP client (libcups) reads it whole. Without
// room for one part the answer is server-error-busy.
TEST_F(IppConcurrencyTest, ALongGetJobsAnswerIsSentInPartsWithinTheRepliesRoom) {
  const std::string long_name(4000, 'n');
  constexpr int kJobs = 400;  // about 1.6 MB of answer
  for (int i = 0; i < kJobs; ++i) testing::stored_job(engine_.db, long_name + std::to_string(i), "Office", "queued", {});
  struct Case {
    std::size_t replies;
    std::optional<std::int32_t> limit;
    std::uint16_t status;
    std::size_t groups;
  };
  const Case cases[] = {{kListingRoom + (16 << 10), std::nullopt, ipp::status::successful_ok, kJobs},
                        {kListingRoom + (16 << 10), 10, ipp::status::successful_ok, 10},
                        {kListingRoom / 2, std::nullopt, ipp::status::server_error_busy, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("replies {} limit {}", c.replies, c.limit.value_or(0)));
    ServeOptions options;
    auto replies = std::make_shared<BodyBudget>(c.replies, c.replies);
    options.replies = replies;
    testing::TestServer server(deps_, options);
    // With their names: without requested-attributes each job shows its job-id and job-uri only.
    ipp::Message request = testing::ipp_request(ipp::op::get_jobs, 9);
    request.groups.front().set("requested-attributes", ipp::Value::keyword("all"));
    if (c.limit) request.groups.front().set("limit", ipp::Value::integer(*c.limit));
    auto [reply, answer] = call(server, request);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(answer.code, c.status);
    EXPECT_EQ(answer.request_id, 9);
    EXPECT_EQ(job_groups(answer), c.groups);
    if (c.groups != kJobs) continue;

    // libcups reads the chunked answer as any printer's.
    http_t* http = httpConnect2("127.0.0.1", server.port(), nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
    ASSERT_NE(http, nullptr);
    ipp_t* asked = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(asked, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/printers/Office");
    ippAddString(asked, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
    ippAddString(asked, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
    ipp_t* jobs = cupsDoRequest(http, asked, "/printers/Office");
    ASSERT_NE(jobs, nullptr) << cupsLastErrorString();
    EXPECT_EQ(ippGetStatusCode(jobs), IPP_STATUS_OK);
    int listed = 0;
    for (ipp_attribute_t* a = ippFirstAttribute(jobs); a; a = ippNextAttribute(jobs))
      listed += ippGetName(a) && std::string_view(ippGetName(a)) == "job-id";
    EXPECT_EQ(listed, kJobs);
    ippDelete(jobs);
    httpClose(http);
    // Its room is given back once the server has written the last part.
    ASSERT_TRUE(eventually([&] { return replies->used() == 0; })) << replies->used();

    // A client that reads nothing: its answer holds the room of one part.
    testing::RawClient slow(server.port(), "127.0.0.1", "127.0.0.1", 4096);
    ipp::Message unread = testing::ipp_request(ipp::op::get_jobs, 10);
    unread.groups.front().set("requested-attributes", ipp::Value::keyword("all"));
    const std::string body = encoded(unread);
    ASSERT_TRUE(slow.send(fmt::format("POST /printers/Office HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                                      body.size(), body)));
    EXPECT_TRUE(eventually([&] { return replies->used() == kListingRoom; })) << replies->used();
    // The room is reserved before the first part is read; once the first part has come, the
    // client reads on and gets the whole answer (the server ends with no part being made).
    EXPECT_TRUE(slow.readable_within(std::chrono::seconds(20)));
    EXPECT_EQ(replies->used(), kListingRoom);
    const std::string whole = slow.read_reply(std::chrono::seconds(60));
    EXPECT_GT(whole.size(), static_cast<std::size_t>(kJobs) * long_name.size());
  }
}

// my-jobs over an answer of many parts: the other users' jobs are read past part after part,
// `limit` counts the jobs listed, and each listed job carries its owner and address.
TEST_F(IppConcurrencyTest, MyJobsOfALongAnswerAreTheUsersOwnInEveryPart) {
  const std::string long_name(4000, 'n');
  constexpr int kJobs = 300;
  for (int i = 0; i < kJobs; ++i) {
    const PrintJob job = testing::stored_job(engine_.db, long_name + std::to_string(i), "Office", "queued", {});
    deps_.ipp_owners->remember(job.id, i % 3 == 0 ? "alice" : "bob");
  }
  testing::TestServer server(deps_);
  for (const std::optional<std::int32_t> limit : {std::optional<std::int32_t>(), std::optional<std::int32_t>(40)}) {
    SCOPED_TRACE(limit.value_or(0));
    ipp::Message request = testing::ipp_request(ipp::op::get_jobs, 9);
    request.groups.front()
        .set("requesting-user-name", ipp::Value::name("alice"))
        .set("my-jobs", ipp::Value::boolean(true))
        .set("requested-attributes", ipp::Value::keyword("all"));
    if (limit) request.groups.front().set("limit", ipp::Value::integer(*limit));
    auto [reply, answer] = call(server, request);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(answer.code, ipp::status::successful_ok);
    EXPECT_EQ(job_groups(answer), limit ? 40u : static_cast<std::size_t>(kJobs / 3));
    for (const ipp::Group& group : answer.groups) {
      if (group.tag != ipp::group_tag::job) continue;
      const ipp::Attribute* owner = group.find("job-originating-user-name");
      ASSERT_NE(owner, nullptr);
      EXPECT_EQ(*owner->value().as_string(), "alice");
      const ipp::Attribute* uri = group.find("job-uri");
      ASSERT_NE(uri, nullptr);
      EXPECT_TRUE(uri->value().as_string()->starts_with("ipp://")) << *uri->value().as_string();
    }
  }
}

// This machine's own IPP clients are served as they come, not in one line of their address: 40
// of them at once, while the catalogue is held, all wait for it (none is told to come back
// later), and all are answered once it is free.
TEST_F(IppConcurrencyTest, ThisMachinesClientsAreNotLinedUpBehindEachOther) {
  constexpr int kClients = 40;
  for (int i = 0; i < 20; ++i) testing::stored_job(engine_.db, "job " + std::to_string(i), "Office", "queued", {});
  testing::TestServer server(deps_);
  zembrit::testing::LogCapture logs;
  const std::string body = encoded(testing::ipp_request(ipp::op::get_jobs, 5));
  const std::string post =
      fmt::format("POST /printers/Office HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  std::vector<std::unique_ptr<testing::RawClient>> clients;
  {
    auto held = engine_.db.lock();
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<testing::RawClient>(server.port()));
      ASSERT_TRUE(clients.back()->send(post));
    }
    EXPECT_TRUE(eventually([&] { return logs.count("Operation: GetJobs") + logs.count("answering busy") == kClients; }))
        << logs.text();
    EXPECT_EQ(logs.count("answering busy"), 0u);
  }
  for (auto& client : clients) {
    const std::string reply = client->read_reply();
    ASSERT_TRUE(testing::ok(reply)) << reply.substr(0, 200);
    const std::string answer = reply.substr(reply.find("\r\n\r\n") + 4);
    auto decoded = ipp::decode(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->code, ipp::status::successful_ok);
    EXPECT_EQ(job_groups(*decoded), 20u);
  }
}

// A server stopped while a client's request waits for the catalogue (held by another writer) ends
// cleanly: its connection loops go once that read is done with them, and nothing is left behind.
TEST_F(IppConcurrencyTest, AServerStoppedWhileARequestWaitsForTheCatalogueEndsOnceTheReadIsDone) {
  ServeOptions options;
  options.threads = 2;
  auto server = std::make_unique<testing::TestServer>(deps_, options);
  zembrit::testing::LogCapture logs;
  const std::string body = encoded(testing::ipp_request(ipp::op::get_jobs, 5));
  testing::RawClient client(server->port());
  std::thread stopper;
  {
    auto held = engine_.db.lock();
    ASSERT_TRUE(client.send(fmt::format("POST /printers/Office HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}",
                                        body.size(), body)));
    ASSERT_TRUE(eventually([&] { return logs.count("Operation: GetJobs") == 1; })) << logs.text();
    stopper = std::thread([&] { server.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stopper.join();
  EXPECT_FALSE(logs.contains("left in place")) << logs.text();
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
