// The built-in cloud print client against a real WebSocket server on loopback.

#include <thread>

#include "database/database.h"
#include "ops/worker_fixture_test_util.h"
#include "tests/support/cable/cable_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/sqlite_cli.h"

namespace zembrit {
namespace {

using namespace std::chrono_literals;

// The token is put in the engine before loading; the test expects it in the handshake target and
// nowhere in the log.
constexpr std::string_view kToken = "tok-3f9a1c";

// A hook script that imports the client with its timers 100 times faster (1500 ms -> 15 ms,
// 15 s -> 150 ms).
constexpr std::string_view kScript = R"ts(
const realSetInterval = globalThis.setInterval;
globalThis.setInterval = (fn: () => void, ms: number, ...args: unknown[]) => realSetInterval(fn, ms / 100, ...args);
await import("builtin:vorediv.js");
export default {};
)ts";

// Adds a loopback WebSocket server to the worker fixture; each test points `endpoint` at it before
// loading the script.
class VoredivTest : public testing::WorkerTest {
 protected:
  // Lets the job thread's stand-in run the scripts' operations until `done` holds.
  template <class Pred>
  bool pump_until(Pred done, std::chrono::milliseconds timeout = 5s) {
    // Returns false once the deadline passes with `done` still false; the predicate is checked
    // before each 10 ms slice, so a predicate that already holds returns at once without running
    // io.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // restart is needed because run_for leaves the io context stopped once it runs out of work,
      // and a stopped context would not run handlers again.
      io.restart();
      io.run_for(10ms);
    }
    return true;
  }

  testing::CableServer server;
};

TEST_F(VoredivTest, JoinsTheServiceReportsPrintersTakesJobsAndSignsOutWhenUnauthorized) {
  testing::LogCapture logs;
  endpoint = server.url();
  engine.token->set(std::string(kToken));
  Printer office;
  office.name = "Office";
  office.state = "idle";
  ASSERT_TRUE(database::save_printer(engine.db, office));
  engine.printers->upsert(office);
  auto events = engine.event_sender.subscribe();
  load(kScript);

  // After connecting, the client's first frame must be the subscribe command checked below.
  ASSERT_TRUE(pump_until([&] { return server.connection_count() == 1 && server.received(0).size() >= 1; }));
  EXPECT_EQ(server.handshake(0).target, fmt::format("/cable?token={}", kToken));
  EXPECT_EQ(server.received(0)[0], R"({"command":"subscribe","identifier":"{\"channel\":\"CloudPrintChannel\"}"})");

  // The server confirmed the subscription: printers are reported every period.
  ASSERT_TRUE(pump_until([&] { return server.received(0).size() >= 3; }));
  // Frame 0 is the subscribe command, so frame 1 is the first appear report, which must list the
  // printer that was saved and upserted above.
  const std::string appear = server.received(0)[1];
  EXPECT_EQ(appear.rfind(R"({"command":"message","identifier":"{\"channel\":\"CloudPrintChannel\"}","data":"{\"action\":\"appear\",\"printers\":[{\"id\":)", 0), 0u) << appear;
  EXPECT_NE(appear.find(R"(\"name\":\"Office\")"), std::string::npos) << appear;

  // After this ping the client is expected to publish CloudPrintEvent::Established; the loop
  // drains every waiting event and keeps only whether an Established one was seen.
  server.send_text(R"({"type":"ping","message":1700000000})");
  bool established = false;
  ASSERT_TRUE(pump_until([&] {
    while (auto event = events.try_receive()) {
      if (auto cloud = event->get_if<CloudPrintEvent>()) established |= cloud->is<CloudPrintEvent::Established>();
    }
    return established;
  }));

  // The same job id 501 twice in one payload: the test expects one row in print_jobs, so the
  // duplicate must not be stored.
  server.send_text(R"({"identifier":"{\"channel\":\"CloudPrintChannel\"}","message":{"action":"jobs","payload":[)"
                   R"({"id":501,"title":"Label","printer_name":"Office","document_url":"https://example.com/l.pdf","copies":2,"paper_size":"A6"},)"
                   R"({"id":501,"title":"Label","printer_name":"Office","document_url":"https://example.com/l.pdf","copies":2,"paper_size":"A6"}]}})");
  // Polls the database through the sqlite3 command line until it reports exactly one row.
  ASSERT_TRUE(pump_until([&] { return testing::sqlite3_cli(engine.folders.db_path, "SELECT count(*) FROM print_jobs;").out == "1\n"; }));
  EXPECT_EQ(testing::sqlite3_cli(engine.folders.db_path,
                                 "SELECT cloud_job_id, name, printer_name, options_copies, options_media_size FROM print_jobs;")
                .out,
            "501|Label|Office|2|A6\n");

  // An unauthorized disconnect without reconnect must clear the stored token, log the sign-out and
  // end the socket.
  server.send_text(R"({"type":"disconnect","reason":"unauthorized","reconnect":false})");
  ASSERT_TRUE(pump_until([&] { return !engine.token->get().has_value(); }));
  EXPECT_TRUE(logs.wait_for("Clear login status due to unauthorized access"));
  // Signed out: the client closes its socket and does not come back.
  ASSERT_TRUE(pump_until([&] { return server.ended(0); }));
  // Pumps for 100 ms with a predicate that never holds, so a reconnect would have time to happen;
  // the return value is ignored on purpose.
  pump_until([] { return false; }, 100ms);
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_FALSE(logs.contains(kToken)) << "the token reached the log";
}

TEST_F(VoredivTest, WithoutATokenNoSocketIsOpened) {
  testing::LogCapture logs;
  endpoint = server.url();
  load(kScript);
  // Each tick finds no token: three of them, and still no socket.
  ASSERT_TRUE(pump_until([&] { return logs.count("vorediv.js tick") >= 3; }, 60s)) << logs.text();
  EXPECT_EQ(server.connection_count(), 0u);
  auto http = server.url();
  EXPECT_TRUE(logs.contains("ws://" + http.substr(http.find("://") + 3) + "/cable")) << logs.text();
}

}  // namespace
}  // namespace zembrit
