// IPP operations beside real peers: Create-Job on services whose queues are in a private cupsd
// or an ippeveprinter, and Get-Printer-Attributes described from a queue of a private cupsd
// through the 900 s cache.

#include <gtest/gtest.h>

#include <cups/cups.h>

#include "ipp/codec.h"
#include "platform/folders.h"
#include "tests/support/cupsd.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_program.h"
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

// The answer a client gets to Create-Job: a job-id, job-state pending-held (the job waits for its
// document) and a job-uri under the service's printer-uri, under its own request-id.
void expect_created(const AirPrinterService& service, const Message& answer, std::int32_t request_id,
                    const std::string& label) {
  EXPECT_EQ(answer.code, ipp::status::successful_ok) << label << ": " << answer.code;
  EXPECT_EQ(answer.request_id, request_id) << label;
  const ipp::Group* job = answer.group(ipp::group_tag::job);
  ASSERT_NE(job, nullptr) << label;
  ASSERT_NE(job->find("job-id"), nullptr) << label;
  ASSERT_TRUE(job->find("job-id")->value().as_int()) << label << ": " << job->find("job-id")->debug();
  const std::int32_t id = *job->find("job-id")->value().as_int();
  EXPECT_GE(id, 1) << label;
  ASSERT_NE(job->find("job-state"), nullptr) << label;
  EXPECT_EQ(job->find("job-state")->value().debug(), Value::enumeration(4).debug()) << label;
  ASSERT_NE(job->find("job-uri"), nullptr) << label;
  EXPECT_EQ(job->find("job-uri")->value().debug(), Value::uri(job_uri(service, id)).debug()) << label;
  EXPECT_NE(job->find("job-state-reasons"), nullptr) << label;
}

// The jobs a queue of the private cupsd holds that are not done (held ones included).
int active_jobs(const std::string& queue) {
  cups_job_t* jobs = nullptr;
  const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
  cupsFreeJobs(count, jobs);
  return count;
}

// Create-Job on a service whose queue is in a spooler that holds 20 jobs at most: many more of
// them, from this machine and from others, leave no job in the spooler (each would wait there for
// documents that never come), and the user's own printing to that queue goes on.
TEST(IppCreateJobTest, ManyCreateJobsLeaveNoJobInTheSpoolerAndPrintingGoesOn) {
  zembrit::testing::PrivateCupsd cups({.max_jobs = 20});
  ASSERT_TRUE(cups.ok()) << cups.error();
  ASSERT_TRUE(cups.add_ppd_queue("Office"));
  platform::ScopedKnownFolders no_folders{platform::unavailable_known_folders()};
  zembrit::testing::TempDir dir;
  zembrit::testing::TestEngine engine{dir.path()};
  WebappDeps deps = testing::engine_deps(engine);
  Printer queue;
  queue.name = "Office";
  queue.uri = "ipp://localhost:" + std::to_string(cups.port()) + "/printers/Office";
  queue.state = "idle";
  const AirPrinterService service = testing::shared_service("Office", queue);

  int other_answers = 0;
  for (std::int32_t i = 1; i <= 60; ++i) {
    const bool loopback = i % 2 == 0;
    Message answer =
        zembrit::testing::run_task(handle_ipp_request(deps, service, request(ipp::op::create_job, i), loopback));
    if (i <= 2) expect_created(service, answer, i, "Create-Job " + std::to_string(i));
    const ipp::Group* job = answer.group(ipp::group_tag::job);
    if (answer.code != ipp::status::successful_ok || !job || !job->find("job-id")) ++other_answers;
  }
  EXPECT_EQ(other_answers, 0);
  EXPECT_EQ(active_jobs("Office"), 0);

  const auto file = dir.path() / "letter.txt";
  zembrit::testing::write_file(file, "the user's own job\n");
  auto printed = zembrit::testing::run_program({"lp", "-d", "Office", "-o", "raw", file.string()});
  EXPECT_EQ(printed.exit_code, 0) << printed.out << printed.err;
  auto captured = cups.wait_for_jobs(1);
  ASSERT_TRUE(captured) << captured.error().message << cups.error_log();
  EXPECT_EQ(captured->size(), 1u);
}

// Whatever the service's queue address names (a printer that answers, this service itself,
// nothing at all), Create-Job is answered here and nothing is sent there.
TEST_F(IppPeersTest, CreateJobIsAnsweredByTheServiceWhateverItsQueueAddress) {
  ASSERT_TRUE(cups.add_everywhere_queue("Eve"));
  const std::string printer = cups.everywhere_printer_uri("Eve");
  ASSERT_FALSE(printer.empty());
  zembrit::testing::LogCapture logs;
  for (const std::string& uri : std::vector<std::string>{
           printer, "ipp://127.0.0.1:8631/printers/Loop",
           "ipp://127.0.0.1:" + std::to_string(zembrit::testing::free_tcp_port()) + "/ipp/print"}) {
    const AirPrinterService service = shared("Eve", uri);
    expect_created(service, call(service, request(ipp::op::create_job, 4242)), 4242, uri);
  }
  EXPECT_FALSE(logs.contains(log::Level::Error, "Create-Job")) << logs.text();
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
  ASSERT_EQ(attributes->attributes.size(), 1u) << "only what was requested";
  EXPECT_NE(attributes->find("printer-state"), nullptr);

  Message whole = call(service, request(ipp::op::get_printer_attributes, 32));
  EXPECT_EQ(whole.request_id, 32);
  const ipp::Group* description = whole.group(ipp::group_tag::printer);
  ASSERT_NE(description, nullptr);
  EXPECT_GT(description->attributes.size(), 10u) << "the whole description without requested-attributes";
  EXPECT_NE(description->find("media-supported"), nullptr);

  Message again = call(service, m);
  EXPECT_EQ(again, first);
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
