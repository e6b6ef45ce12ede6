// IPP operations that reach real peers: Create-Job forwarded to an ippeveprinter, and
// Get-Printer-Attributes described from a queue of a private cupsd through the 900 s cache.

#include <gtest/gtest.h>

#include "ipp/codec.h"
#include "platform/folders.h"
#include "tests/support/cupsd.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"
#include "webapp/ipp_endpoint.h"
#include "webapp/ipp_server.h"
#include "webapp/ipp_test_util.h"
#include "webapp/deps.h"
#include "webapp/deps_test_util.h"

namespace zembrit::webapp {
namespace {

using ipp::Message;
using ipp::Value;

Message request(std::uint16_t operation, std::int32_t request_id) {
  return testing::ipp_request(operation, request_id, "ipp://localhost:8631/printers/X");
}

class IppPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cups.ok()) << cups.error();
  }

  AirPrinterService shared(const std::string& name, const std::string& uri) {
    Printer p;
    p.name = name;
    p.uri = uri;
    p.state = "idle";
    return testing::shared_service(name, p);
  }

  Message call(const AirPrinterService& service, Message m) {
    return zembrit::testing::run_task(handle_ipp_request(deps, service, std::move(m), true));
  }

  zembrit::testing::PrivateCupsd cups;
  platform::ScopedKnownFolders no_folders{platform::unavailable_known_folders()};
  zembrit::testing::TempDir dir;
  zembrit::testing::TestEngine engine{dir.path()};
  WebappDeps deps = testing::engine_deps(engine);
};

TEST_F(IppPeersTest, CreateJobIsForwardedToThePrinterAndAnsweredUnderTheClientsRequestId) {
  ASSERT_TRUE(cups.add_everywhere_queue("Eve"));
  const std::string uri = cups.everywhere_printer_uri("Eve");
  ASSERT_FALSE(uri.empty());
  Message answer = call(shared("Eve", uri), request(ipp::op::create_job, 4242));
  EXPECT_EQ(answer.code, ipp::status::successful_ok) << answer.code;
  EXPECT_EQ(answer.request_id, 4242);
  const ipp::Group* job = answer.group(ipp::group_tag::job);
  ASSERT_NE(job, nullptr);
  ASSERT_NE(job->find("job-id"), nullptr);
  EXPECT_GE(*job->find("job-id")->value().as_int(), 1);
  ASSERT_NE(job->find("job-uri"), nullptr);
  EXPECT_TRUE(job->find("job-uri")->value().as_string()->starts_with("ipp://localhost:")) << "the printer's own job";
}

TEST_F(IppPeersTest, CreateJobToThisServiceOrToNobodyAnswersInternalError) {
  zembrit::testing::LogCapture logs;
  for (const std::string& uri : std::vector<std::string>{"ipp://127.0.0.1:8631/printers/Loop",
                                "ipp://127.0.0.1:" + std::to_string(zembrit::testing::free_tcp_port()) + "/ipp/print"}) {
    Message answer = call(shared("Loop", uri), request(ipp::op::create_job, 8));
    EXPECT_EQ(answer.code, ipp::status::server_error_internal_error) << uri;
    EXPECT_EQ(answer.request_id, 8);
    EXPECT_EQ(answer.group(ipp::group_tag::job), nullptr);
  }
  EXPECT_TRUE(logs.contains(log::Level::Error, "Refusing to send an IPP request to this program's own service"))
      << logs.text();
}

TEST_F(IppPeersTest, GetPrinterAttributesServesTheQueuesDescriptionFromTheCache) {
  ASSERT_TRUE(cups.add_ppd_queue("Described"));
  AirPrinterService service = shared("Described", "ipp://localhost/printers/Described");
  zembrit::testing::LogCapture logs;
  Message m = request(ipp::op::get_printer_attributes, 31);
  m.groups[0].set("requested-attributes", Value::keyword("printer-state"));
  Message first = call(service, m);
  ASSERT_EQ(first.code, ipp::status::successful_ok);
  EXPECT_EQ(first.request_id, 31);
  const ipp::Group* attributes = first.group(ipp::group_tag::printer);
  ASSERT_NE(attributes, nullptr);
  EXPECT_GT(attributes->attributes.size(), 10u) << "the whole description, whatever was requested";
  EXPECT_NE(attributes->find("media-supported"), nullptr);

  Message second = call(service, request(ipp::op::get_printer_attributes, 32));
  EXPECT_EQ(second.request_id, 32);
  second.request_id = first.request_id;
  EXPECT_EQ(second, first);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Using cached printer attributes for Describeddesk")) << logs.text();
}

TEST_F(IppPeersTest, GetPrinterAttributesOfAQueueThatDoesNotExistAnswersInternalError) {
  zembrit::testing::LogCapture logs;
  Message answer = call(shared("Absent", "ipp://localhost/printers/Absent"), request(ipp::op::get_printer_attributes, 2));
  EXPECT_EQ(answer.code, ipp::status::server_error_internal_error);
  EXPECT_EQ(answer.groups.size(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to get printer attributes: Failed to open printer: Absent"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to get cached Windows printer attributes: Failed to open printer: Absent"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to get Windows printer attributes: Failed to open printer: Absent"));
}

}  // namespace
}  // namespace zembrit::webapp
