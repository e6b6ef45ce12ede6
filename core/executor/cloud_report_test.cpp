// The completion report of a cloud job, against a loopback server that records the PUT.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "executor/executor.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace zembrit::executor {
namespace {

// The loopback server records every request. It answers with the fixture's `status`, except for a
// target ending in /777, which it holds until TearDown sets done.
class CloudReport : public ::testing::Test {
 protected:
  void SetUp() override {
    deps.endpoint = server.url("/");
    // server.url("/") ends in a slash. Dropping it matches the endpoint form without one, so the
    // path joins without a double slash.
    deps.endpoint.pop_back();
    job.id = 12;
    job.cloud_job_id = 9001;
    // The 300 ms stall timeout lets the unanswered request fail well inside the test's 4 s bound.
    http.stall_timeout = std::chrono::milliseconds(300);
  }

  void TearDown() override { done = true; }

  std::atomic<bool> done{false};
  int status = 200;
  testing::HttpServer server{[this](const testing::HttpRequestSeen& request, testing::HttpReplyWriter& out) {
    if (request.target.ends_with("/777")) {
      // Never answers while the test runs (at most 5 s).
      zembrit::testing::eventually([this] { return done.load(); }, std::chrono::seconds(5));
      return;
    }
    out.reply(status, "Whatever", {}, "{}");
  }};
  testing::TempDir dir;
  testing::TestEngine engine{dir.path()};
  // endpoint starts empty here and is set in SetUp from the running server's URL.
  ExecutorDeps deps{
      .endpoint = "", .user_agent = std::string(user_agent_text()), .blobs_dir = engine.folders.blobs_dir,
      .clock = engine.clock, .token = engine.token, .events = engine.events()};
  PrintJob job;
  HttpSettings http;
};

// The token appears in the Authorization header and nowhere in the captured log, which still holds
// the debug URL and the success line.
TEST_F(CloudReport, PutsTheCompletionWithTheTokenOnlyInItsHeader) {
  engine.token->set("s3cr3t-token");
  testing::LogCapture logs;
  mark_cloud_job_completed(deps, job, http);
  ASSERT_EQ(server.request_count(), 1);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "/api/v1/cloud_print_jobs/9001");
  EXPECT_EQ(request.header("Authorization"), "Bearer s3cr3t-token");
  EXPECT_EQ(request.header("User-Agent"), deps.user_agent);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  auto body = nlohmann::ordered_json::parse(request.body);
  // Exactly two keys, "state" first, and no space anywhere in the raw body: the compact, ordered
  // dump.
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body.begin().key(), "state");
  EXPECT_EQ(body["state"], "completed");
  EXPECT_TRUE(std::string(body["printed_at"]).ends_with("+00:00"));
  EXPECT_EQ(request.body.find(' '), std::string::npos);
  EXPECT_TRUE(logs.contains(log::Level::Info, "Successfully marked job 12 as completed")) << logs.text();
  EXPECT_TRUE(logs.contains(log::Level::Debug, "url: " + deps.endpoint + "/api/v1/cloud_print_jobs/9001"));
  EXPECT_FALSE(logs.contains("s3cr3t-token"));
}

TEST_F(CloudReport, FailuresAreLoggedOnce) {
  testing::LogCapture logs;
  // Without a token the header is "Bearer " alone.
  status = 404;
  mark_cloud_job_completed(deps, job, http);
  ASSERT_EQ(server.request_count(), 1);
  EXPECT_EQ(server.requests()[0].header("Authorization").substr(0, 6), "Bearer");
  EXPECT_EQ(logs.count("Failed to mark job as completed: HTTP 404 Not Found"), 1u) << logs.text();

  // A server that never answers: the report gives up.
  job.cloud_job_id = 777;
  const auto start = std::chrono::steady_clock::now();
  mark_cloud_job_completed(deps, job, http);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Error sending completion request: error sending request for url ("))
      << logs.text();

  // No cloud job id: no request.
  job.cloud_job_id.reset();
  mark_cloud_job_completed(deps, job, http);
  // The count stays 2, the 404 and the stalled request, because a job without a cloud job id sends
  // no request.
  EXPECT_EQ(server.request_count(), 2);
}

}  // namespace
}  // namespace zembrit::executor
