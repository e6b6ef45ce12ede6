// The printer poll against a private cupsd: queues added and removed with lpadmin show up in
// the registry at the next update, 30 s (of a hand-moved clock) after the previous one.

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "platform/cups_spooler.h"
#include "printer/poll_test_util.h"
#include "printer/windows_printers.h"
#include "tests/support/cupsd.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace zembrit::printer {
namespace {

class PollCupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cups.ok()) << cups.error();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& p : registry->snapshot()) out.push_back(p.name);
    return out;
  }

  testing::PrivateCupsd cups;
  testing::TempDir dir;
  testing::TestEngine engine{dir.path()};
  std::shared_ptr<PrinterRegistry> registry = engine.printers;
};

TEST_F(PollCupsTest, AddedQueuesAppearAndRemovedOnesGoAtTheNextUpdate) {
  ASSERT_TRUE(cups.add_ppd_queue("Office"));
  ASSERT_TRUE(cups.add_ppd_queue("Lobby"));
  auto clock = std::make_shared<ManualClock>();
  test::TimedSpooler<platform::CupsSpooler> spooler(clock);
  test::PollThread poll(registry, spooler, clock);
  using Names = std::vector<std::string>;
  ASSERT_TRUE(zembrit::testing::eventually([&] { return names() == Names{"Lobby", "Office"}; })) << names().size();

  // The sharing switch stored Office with its database id; the poll must not undo that.
  Printer stored;
  stored.id = 3;
  stored.name = "Office";
  stored.state = "idle";
  stored.shared = true;
  registry->upsert(stored);

  ASSERT_TRUE(cups.add_ppd_queue("Warehouse"));
  ASSERT_TRUE(cups.delete_queue("Lobby"));
  EXPECT_GE(poll.advance_until([&] { return names() == Names{"Office", "Warehouse"}; }), 30);
  EXPECT_EQ(names(), (Names{"Office", "Warehouse"}));
  const Printer office = registry->read()->at("Office");
  EXPECT_EQ(office.id, 3);
  EXPECT_TRUE(office.shared);

  ASSERT_TRUE(cups.delete_queue("Office"));
  EXPECT_GE(poll.advance_until([&] { return names() == Names{"Warehouse"}; }), 30);
  for (long pause : spooler.pauses()) EXPECT_GE(pause, 30);
}

TEST_F(PollCupsTest, OneUpdateOnTheProcessSpooler) {
  ASSERT_TRUE(cups.add_ppd_queue("Office"));
  ASSERT_TRUE(cups.set_default("Office"));
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, update_windows_printers(registry), boost::asio::use_future);
  io.run();
  auto result = done.get();
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(names(), std::vector<std::string>{"Office"});
  EXPECT_TRUE(registry->read()->at("Office").is_default);
}

}  // namespace
}  // namespace zembrit::printer
