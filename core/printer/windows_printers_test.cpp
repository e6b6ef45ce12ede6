// Refilling the printer registry from the spooler, and the poll around it, on the in-memory
// spooler.

#include "printer/windows_printers.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/testing/fake_spooler.h"
#include "platform/win32_error.h"
#include "printer/poll.h"
#include "printer/poll_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/run_task.h"
#include "tests/support/test_engine.h"

namespace zembrit::printer {
namespace {

using platform::FakeQueue;
using platform::FakeSpooler;

using testing::run_task;

// An enumerated-looking record ready for upsert, with state "idle".
Printer named(std::string name) {
  Printer p;
  p.name = std::move(name);
  p.state = "idle";
  return p;
}

// The comment becomes the printer's description after a refill ("Front desk" below).
FakeQueue queue(std::u16string name, std::optional<std::u16string> comment = std::nullopt) {
  FakeQueue q = FakeQueue::named(std::move(name));
  q.comment = std::move(comment);
  return q;
}

class WindowsPrintersTest : public ::testing::Test {
 protected:
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& p : registry->snapshot()) out.push_back(p.name);
    return out;
  }
  // Reads under the registry's read lock; at() throws when the name is absent.
  Printer entry(const std::string& name) { return registry->read()->at(name); }
  // The test's spooler and a clock that only the test moves.
  PollOptions oneshot_options() {
    PollOptions options;
    options.spooler = &spooler;
    options.clock = std::make_shared<ManualClock>();
    return options;
  }

  testing::TempDir dir;
  testing::TestEngine engine{dir.path()};
  std::shared_ptr<PrinterRegistry> registry = engine.printers;
  FakeSpooler spooler;
};

TEST_F(WindowsPrintersTest, TheRegistryHoldsExactlyTheReportedQueues) {
  spooler.add_queue(queue(u"Office"));
  spooler.add_queue(queue(u"Label TS100"));
  // Never reported by the spooler, so the first refill drops it.
  registry->upsert(named("Loaded only"));
  testing::LogCapture logs;
  ASSERT_TRUE(refill_windows_printers(*registry, spooler));
  // Expected in name order.
  EXPECT_EQ(names(), (std::vector<std::string>{"Label TS100", "Office"}));
  // A queue not yet in the registry comes in as enumerated, with pseudo set.
  EXPECT_TRUE(entry("Label TS100").pseudo);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Found 2 Windows printers")) << logs.text();

  spooler.remove_queue(u"Label TS100");
  spooler.add_queue(queue(u"Warehouse"));
  ASSERT_TRUE(refill_windows_printers(*registry, spooler));
  EXPECT_EQ(names(), (std::vector<std::string>{"Office", "Warehouse"}));

  spooler.remove_queue(u"Office");
  spooler.remove_queue(u"Warehouse");
  logs.clear();
  ASSERT_TRUE(refill_windows_printers(*registry, spooler));
  EXPECT_TRUE(names().empty());
  // An empty spooler is a success: the enumeration logs that nothing was found and the refill
  // reports 0 printers.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Getting printer list using Windows API",
                                                       "No printers found or buffer size query failed",
                                                       "Found 0 Windows printers"}));
}

// A refill keeps what merging a record without database id keeps: the sharing state, the id and
// the uuid of a printer loaded from the database (the sharing switch needs the id).
TEST_F(WindowsPrintersTest, ARefillKeepsSharingIdAndUuid) {
  Printer stored;
  stored.id = 7;
  stored.name = "Office";
  stored.model = "Stored model";
  stored.state = "offline";
  stored.shared = true;
  stored.description = "old";
  stored.uuid = "urn:uuid:0b7f0a4e-aaaa-4bbb-8ccc-000000000007";
  stored.created_at = "2026-01-02T03:04:05+00:00";
  registry->upsert(stored);
  Printer no_uuid;
  no_uuid.id = 8;
  no_uuid.name = "Lobby";
  registry->upsert(no_uuid);

  spooler.add_queue(queue(u"Office", u"Front desk"));
  spooler.add_queue(queue(u"Lobby"));
  ASSERT_TRUE(refill_windows_printers(*registry, spooler));

  const Printer office = entry("Office");
  EXPECT_EQ(office.id, 7);
  EXPECT_TRUE(office.shared);
  EXPECT_EQ(office.uuid, stored.uuid);
  EXPECT_EQ(office.created_at, stored.created_at);
  EXPECT_EQ(office.state, "idle");
  // Enumerated fields replace stored ones: state "offline" becomes "idle", the stored model
  // becomes "Windows Printer".
  EXPECT_EQ(office.model, "Windows Printer");
  EXPECT_EQ(office.description, "Front desk");
  const Printer lobby = entry("Lobby");
  EXPECT_EQ(lobby.id, 8);
  // Lobby had no uuid, so it takes the enumerated "urn:uuid:windows-printer:<name>".
  EXPECT_EQ(lobby.uuid, "urn:uuid:windows-printer:Lobby");
  // A queue without comment leaves no description.
  EXPECT_EQ(lobby.description, std::nullopt);

  // And again on the next round: nothing wears off.
  ASSERT_TRUE(refill_windows_printers(*registry, spooler));
  EXPECT_EQ(entry("Office").id, 7);
  EXPECT_TRUE(entry("Office").shared);
}

TEST_F(WindowsPrintersTest, AFailedEnumerationLeavesTheRegistryAlone) {
  spooler.add_queue(queue(u"Office"));
  ASSERT_TRUE(refill_windows_printers(*registry, spooler));
  spooler.add_queue(queue(u"Warehouse"));
  spooler.fail("EnumPrintersW", platform::kErrorServerUnavailable, 4);  // the second call of the next run
  testing::LogCapture logs;
  auto done = refill_windows_printers(*registry, spooler);
  ASSERT_FALSE(done);
  const std::string system = platform::SystemError::from_win32(platform::kErrorServerUnavailable).debug();
  EXPECT_EQ(done.error().message, "Failed to get printer information: " + system);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to get Windows printers: Failed to get printer information: "))
      << logs.text();
  // Warehouse was added to the spooler, but the failed run wrote nothing, so only Office remains.
  EXPECT_EQ(names(), std::vector<std::string>{"Office"});
}

TEST_F(WindowsPrintersTest, APoisonedRegistryIsNotTouched) {
  spooler.add_queue(queue(u"Office"));
  registry->upsert(named("Before"));
  try {
    // Throwing while the write guard is held poisons the registry as the guard unwinds.
    auto guard = registry->write();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(registry->poisoned());
  testing::LogCapture logs;
  auto done = refill_windows_printers(*registry, spooler);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "Failed to acquire write lock on printers map: poisoned lock: another task failed inside");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to acquire write lock on printers map: poisoned lock"));
  // Poisoned: the refill returns before writing, so "Before" stays even though the spooler only
  // reports Office.
  EXPECT_EQ(names(), std::vector<std::string>{"Before"});
}

TEST_F(WindowsPrintersTest, OneshotPollRunsOneUpdate) {
  spooler.add_queue(queue(u"Office"));
  testing::LogCapture logs;
  run_task(poll_windows_printers(registry, true, oneshot_options()));
  EXPECT_EQ(names(), std::vector<std::string>{"Office"});
  // One update costs two EnumPrintersW calls.
  EXPECT_EQ(spooler.count("EnumPrintersW"), 2u);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Starting to poll Windows printers, oneshot = true"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Successfully polled Windows printers initially"));
  bool in_span = false;
  for (const auto& r : logs.records())
    if (r.message == "Found 1 Windows printers")
      in_span = r.spans == std::vector<std::string>{"poll_printers_initial"};
  EXPECT_TRUE(in_span) << logs.text();

  // This CoInitialize result makes the initial update fail; the error is logged and the registry
  // keeps Office.
  spooler.set_co_initialize_result(platform::kRpcEChangedMode);
  logs.clear();
  run_task(poll_windows_printers(registry, true, oneshot_options()));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to get Windows printers initially: Error { code: HRESULT(0x80010106)"))
      << logs.text();
  EXPECT_EQ(names(), std::vector<std::string>{"Office"});
}

TEST_F(WindowsPrintersTest, ThePollUpdatesAgain30SecondsAfterEachUpdateAndSurvivesFailures) {
  auto clock = std::make_shared<ManualClock>();
  test::TimedSpooler<FakeSpooler> timed(clock);
  timed.add_queue(queue(u"Office"));
  // The second run's enumeration (calls 3 and 4) fails; the poll goes on.
  timed.fail("EnumPrintersW", platform::kErrorServerUnavailable, 4);
  testing::LogCapture logs;
  test::PollThread poll(registry, timed, clock);
  ASSERT_TRUE(zembrit::testing::eventually([&] { return names() == std::vector<std::string>{"Office"}; }));
  timed.add_queue(queue(u"Warehouse"));

  const auto failed = [&] { return logs.count("Failed to get Windows printers: Failed to get printer information") >= 2; };
  // The failing second run comes no earlier than 30 s of the manual clock after the first.
  ASSERT_GE(poll.advance_until(failed), 30);
  // The failed run leaves the registry as it was, without Warehouse.
  EXPECT_EQ(names(), std::vector<std::string>{"Office"});

  // A later run succeeds and picks up Warehouse; the poll outlived the failure.
  ASSERT_GT(poll.advance_until([&] { return names().size() == 2; }), 0);
  EXPECT_TRUE(zembrit::testing::eventually([&] {
    const auto m = logs.messages();
    return std::count(m.begin(), m.end(), "Successfully polled Windows printers") == 1 &&
           logs.contains(log::Level::Trace, "Found 2 printers");
  })) << logs.text();
  const auto pauses = timed.pauses();
  ASSERT_EQ(pauses.size(), 2u);
  // Each pause between updates lies in [30, 40).
  for (long pause : pauses) {
    EXPECT_GE(pause, 30);
    EXPECT_LT(pause, 40);
  }
  bool in_loop_span = false;
  for (const auto& r : logs.records())
    if (r.message == "Found 2 Windows printers")
      in_loop_span = r.spans == std::vector<std::string>{"poll_printers_loop"};
  // Updates after the first log inside the span "poll_printers_loop".
  EXPECT_TRUE(in_loop_span) << logs.text();
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Starting to poll Windows printers, oneshot = false"));
}

}  // namespace
}  // namespace zembrit::printer
