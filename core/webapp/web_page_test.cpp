// Requests that a web page in the user's browser sends (they carry Origin and come from 127.0.0.1)
// against the real listener: the API serves them as another machine's, the IPP route refuses them, and
// the open CORS headers stay.

#include <gtest/gtest.h>

#include <atomic>
#include <span>

#include <nlohmann/json.hpp>

#include "async/channel.h"
#include "async/mutex.h"
#include "database/database.h"
#include "ipp/codec.h"
#include "tests/support/http_server.h"
#include "webapp/body_budget.h"
#include "webapp/http_test_util.h"
#include "webapp/ipp_endpoint.h"
#include "webapp/ipp_test_util.h"

namespace zembrit::webapp {
namespace {

const std::vector<std::string> kWebPage = {"-H", "Origin: https://evil.example"};

class WebPageTest : public testing::ServiceTest {
 protected:
  using TestServer = testing::TestServer;

  void SetUp() override {
    Printer office = testing::saved_printer(engine_.db, "Office", "ipp://localhost/printers/Office");
    testing::share(engine_.shared_printers, testing::shared_service("Office", office));
  }

  // POST /api/print with `body`, from a web page or from this machine's own caller.
  testing::CurlReply submit(const TestServer& server, const nlohmann::json& body, bool web_page) {
    auto file = dir_ / ("body-" + std::to_string(files_++));
    zembrit::testing::write_file(file, body.dump());
    std::vector<std::string> args = {"-H", "Content-Type: application/json", "--data-binary", "@" + file.string()};
    if (web_page) args.insert(args.end(), kWebPage.begin(), kWebPage.end());
    args.push_back(server.url("/api/print"));
    return curl(args);
  }

  // One IPP request to the shared printer "Office" over HTTP with `headers`; curl's reply.
  testing::CurlReply ipp_post(const TestServer& server, const ipp::Message& request, std::vector<std::string> headers) {
    auto encoded = ipp::encode(request);
    EXPECT_TRUE(encoded);
    auto file = dir_ / ("ipp-" + std::to_string(files_++));
    zembrit::testing::write_file(file, std::string(encoded->begin(), encoded->end()));
    std::vector<std::string> args = {"--data-binary", "@" + file.string()};
    args.insert(args.end(), headers.begin(), headers.end());
    args.push_back(server.url("/printers/Office"));
    return curl(args);
  }
  // The same, as an IPP client sends it; the decoded answer.
  ipp::Message ipp_call(const TestServer& server, const ipp::Message& request, bool web_page) {
    std::vector<std::string> headers = {"-H", "Content-Type: application/ipp"};
    if (web_page) headers.insert(headers.end(), kWebPage.begin(), kWebPage.end());
    auto reply = ipp_post(server, request, headers);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
    auto decoded = ipp::decode(std::span(reinterpret_cast<const std::uint8_t*>(reply.body.data()), reply.body.size()));
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message);
    return decoded ? *decoded : ipp::Message{};
  }

  std::vector<PrintJob> rows() {
    auto jobs = database::list_print_jobs(engine_.db, std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(jobs);
    return jobs.value_or(std::vector<PrintJob>{});
  }

  std::size_t drain_queue() {
    std::size_t n = 0;
    auto receiver = engine_.jobs.receiver->blocking_lock();
    while (receiver->try_receive()) ++n;
    return n;
  }

  int files_ = 0;
};

TEST_F(WebPageTest, AWebPageCannotHaveThisMachineFetchItsOwnAddresses) {
  TestServer server(deps_);
  std::atomic<int> reached{0};
  zembrit::testing::HttpServer own([&](const zembrit::testing::HttpRequestSeen&, zembrit::testing::HttpReplyWriter& out) {
    ++reached;
    out.reply(200, "OK", {}, "SECRET");
  });
  const std::string port = std::to_string(own.port());
  for (const std::string& url : {"http://127.0.0.1:" + port + "/x", "http://localhost:" + port + "/x",
                                 "http://[::1]:" + port + "/x", std::string("http://127.0.0.1:9/x"),
                                 std::string("http://169.254.169.254/latest/meta-data")}) {
    SCOPED_TRACE(url);
    nlohmann::json body = {{"name", "w"}, {"printer_name", "Office"}, {"document", {{"url", url}}}};
    auto reply = submit(server, body, true);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "Documents sent from a web page may not come from this machine or a link-local address");
    EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  }
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(reached.load(), 0);

  // This machine's own callers name them as before; the job is not marked as another machine's.
  nlohmann::json body = {{"printer_name", "Office"}, {"document", {{"url", "http://127.0.0.1:" + port + "/x"}}}};
  auto reply = submit(server, body, false);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto remote = database::is_remote_print_job(engine_.db, rows().at(0).id);
  ASSERT_TRUE(remote);
  EXPECT_FALSE(*remote);
  drain_queue();
}

TEST_F(WebPageTest, AWebPagesJobIsAnotherMachinesForTheModeAndTheFetch) {
  TestServer server(deps_);
  ASSERT_TRUE(engine_.job_handling->set(JobHandlingMode::Confirm));
  struct Case {
    bool web_page;
    std::string saved;
  };
  for (const Case& c : {Case{true, "pending"}, Case{false, "queued"}}) {
    SCOPED_TRACE(c.web_page ? "from a web page" : "from this machine");
    nlohmann::json body = {{"printer_name", "Office"}, {"status", "queued"},
                           {"document", {{"url", "data:text/plain,hello"}}}};
    auto reply = submit(server, body, c.web_page);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["status"], c.saved);
    const std::int64_t id = nlohmann::json::parse(reply.body)["id"];
    auto row = database::get_print_job(engine_.db, id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->status, c.saved);
    EXPECT_EQ(drain_queue(), c.saved == "queued" ? 1u : 0u);
    // The job loop fetches a marked job's document from public addresses only.
    auto remote = database::is_remote_print_job(engine_.db, id);
    ASSERT_TRUE(remote);
    EXPECT_EQ(*remote, c.web_page);
  }
}

// A page the user opens can POST to the IPP route without a preflight (text/plain): whatever the
// request holds and whatever page sent it (one of this machine's own included), it is refused
// before its body is read; nothing is saved or queued, and the job handling mode is not passed
// by. IPP clients, which send no Origin, are served as before.
TEST_F(WebPageTest, AnIppRequestFromAWebPageIsRefusedUnread) {
  TestServer server(deps_);
  ASSERT_TRUE(engine_.job_handling->set(JobHandlingMode::Confirm));
  testing::stored_job(engine_.db, "Payroll March", "Office", "failed", "Connection refused");
  ipp::Message print = testing::ipp_request(ipp::op::print_job, 5);
  const std::string pdf = "%PDF-1.4\n%%EOF\n";
  print.data.assign(pdf.begin(), pdf.end());
  for (const char* origin : {"https://evil.example", "http://127.0.0.1:8631", "http://localhost:3000",
                             "http://[::1]:8080", "null"}) {
    for (const ipp::Message& request : {print, testing::ipp_request(ipp::op::get_jobs, 6)}) {
      SCOPED_TRACE(std::string(origin) + " " + std::to_string(request.code));
      auto refused = ipp_post(server, request, {"-H", "Content-Type: text/plain", "-H", std::string("Origin: ") + origin});
      EXPECT_EQ(refused.status, 403);
      EXPECT_EQ(refused.body, kWebPageRefusal);
      EXPECT_EQ(refused.header("access-control-allow-origin"), "*");
      EXPECT_EQ(rows().size(), 1u);
      EXPECT_EQ(drain_queue(), 0u);
    }
  }
  ipp::Message answer = ipp_call(server, print, false);
  EXPECT_EQ(answer.code, ipp::status::successful_ok);
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(drain_queue(), 1u);
}

TEST_F(WebPageTest, AWebPagesBodyTakesTheShareOfThePeersOnTheNetwork) {
  ServeOptions options;
  // Nothing for bodies from the network: only this machine's own callers' bodies fit.
  options.bodies = std::make_shared<BodyBudget>(std::size_t{1} << 20, 0);
  TestServer server(deps_, options);
  nlohmann::json body = {{"printer_name", "Office"}, {"document", {{"url", "data:text/plain,hello"}}}};
  auto refused = submit(server, body, true);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("access-control-allow-origin"), "*");
  EXPECT_EQ(submit(server, body, false).status, 200);
  EXPECT_EQ(rows().size(), 1u);
  drain_queue();
}

}  // namespace
}  // namespace zembrit::webapp
