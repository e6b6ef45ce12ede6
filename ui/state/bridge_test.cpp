#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/io_thread.h"
#include "ui/state/app_state.h"
#include "ui/state/state_fixture.h"

namespace zembrit::ui {
namespace {

using log::Level;

// The bridge and the backup loop on a runtime thread of their own, as the UI runtime runs them.
class BridgeTest : public testing::StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    state = make_state();
  }
  void start(boost::asio::awaitable<void> task) { runtime.spawn(std::move(task)); }
  std::vector<RefreshEvent> drain() {
    std::vector<RefreshEvent> out;
    while (auto e = state->refresh_receiver.try_receive()) out.push_back(*e);
    return out;
  }
  // Waits until `n` refresh events are queued.
  bool wait_queued(std::size_t n) {
    return zembrit::testing::eventually([&] { return state->refresh_receiver.size() >= n; });
  }

  std::unique_ptr<AppState> state;
  zembrit::testing::IoThread runtime;
};

TEST_F(BridgeTest, EngineEventsBecomeRefreshEvents) {
  start(AppState::forward_core_events(engine.event_sender.subscribe(), state->refresh_sender));
  Printer printer;
  printer.name = "Office";
  engine.events().send(PrinterEvent::Added{printer});
  engine.events().send(PresetEvent::SetDefault{"Labels"});
  engine.events().send(PrintJobEvent::Completed{7});
  engine.events().send(CloudPrintEvent::Reconnected{"again"});
  engine.events().send(SystemEventNetworkStatusChanged{true});
  engine.events().send(CloudPrintEvent::Established{""});
  engine.events().send(CloudPrintEvent::Disconnected{"Connection lost"});
  // The server signed the user out; the channel is not confirmed.
  engine.events().send(CloudPrintEvent::Disconnected{"unauthorized"});
  engine.events().send(CloudPrintEvent::Disconnected{std::string(kCloudNotReceiving) + "the server rejected the subscription"});
  ASSERT_TRUE(wait_queued(7)) << logs.text();
  EXPECT_EQ(drain(), (std::vector<RefreshEvent>{RefreshEvent::Printers, RefreshEvent::Presets, RefreshEvent::Tasks,
                                                RefreshEvent::CloudPrintAvailable, RefreshEvent::CloudPrintUnavailable,
                                                RefreshEvent::CloudPrintSignInRequired,
                                                RefreshEvent::CloudPrintNotReceiving}));
  EXPECT_EQ(logs.count("Received event: "), 9u) << logs.text();
  EXPECT_TRUE(logs.contains(Level::Debug, "Printer event received, sending refresh event"));
  EXPECT_TRUE(logs.contains(Level::Debug, "PrintJob event received, sending refresh event"));
}

// Blocked on a full channel, the bridge falls behind the 16-slot broadcast; it says so and asks
// for a reload of everything instead of going silent.
TEST_F(BridgeTest, ALaggingBridgeReloadsEverythingAndGoesOn) {
  for (std::size_t i = 0; i < REFRESH_CHANNEL_CAPACITY; ++i) state->send_refresh_event(RefreshEvent::Tasks);
  start(AppState::forward_core_events(engine.event_sender.subscribe(), state->refresh_sender));
  engine.events().send(PrintJobEvent::Completed{1});  // taken, then the send waits
  ASSERT_TRUE(logs.wait_for("PrintJob event received")) << logs.text();
  for (int i = 0; i < 17; ++i) engine.events().send(PrintJobEvent::Completed{i + 2});
  // Draining frees the bridge, which may send its next requests while this loop still runs.
  std::vector<RefreshEvent> queued = drain();
  ASSERT_TRUE(logs.wait_for("Core event bridge missed 1 engine events; reloading everything")) << logs.text();
  // Collect until the reload requests are all in (the bridge keeps sending meanwhile).
  auto printers = queued.end();
  zembrit::testing::eventually([&] {
    auto more = drain();
    queued.insert(queued.end(), more.begin(), more.end());
    printers = std::find(queued.begin(), queued.end(), RefreshEvent::Printers);
    return queued.end() - printers >= 3;
  });
  ASSERT_GE(queued.end() - printers, 3) << logs.text();
  EXPECT_EQ(std::vector<RefreshEvent>(printers, printers + 3),
            (std::vector<RefreshEvent>{RefreshEvent::Printers, RefreshEvent::Presets, RefreshEvent::Tasks}));
  // Still running: a later printer change reaches the UI.
  drain();
  logs.clear();
  engine.events().send(PrinterEvent::Removed{"Office"});
  ASSERT_TRUE(logs.wait_for("Printer event received")) << logs.text();
  ASSERT_TRUE(wait_queued(1));
}

TEST_F(BridgeTest, TheBackupLoopAddsTasksAndSkipsWhenFull) {
  start(AppState::backup_refresh_loop(state->refresh_sender, std::chrono::milliseconds(50)));
  ASSERT_TRUE(logs.wait_for("🔄 [BACKUP REFRESH] Sent backup task refresh event (event-driven is primary)"));
  EXPECT_EQ(drain().front(), RefreshEvent::Tasks);
  for (std::size_t i = 0; i < REFRESH_CHANNEL_CAPACITY; ++i) state->send_refresh_event(RefreshEvent::Printers);
  ASSERT_TRUE(logs.wait_for("🔄 [BACKUP REFRESH] Channel full, skipping backup refresh"));
  auto queued = drain();
  EXPECT_EQ(queued.size(), REFRESH_CHANNEL_CAPACITY);
  EXPECT_EQ(std::count(queued.begin(), queued.end(), RefreshEvent::Printers), 100) << "nothing removed";
}

TEST(RefreshRecords, TextForms) {
  EXPECT_EQ(to_string(RefreshEvent::CloudPrintUnavailable), "CloudPrintUnavailable");
  EXPECT_EQ(to_string(FocusGroup::TaskStatus), "TaskStatus");
  EXPECT_EQ(to_string(TaskStatusFilter::Completed), "Completed");
  EXPECT_EQ(label(CloudPrintState::Unavailable), "Cloud Print: Disconnected");
  EXPECT_EQ(label(CloudPrintState::NotReceiving), "Cloud Print: Connected, not receiving print jobs");
  EXPECT_EQ(label(CloudPrintState::SignInRequired), "Cloud Print: Signed out, please sign in again");
  EXPECT_EQ(element_id(CloudPrintState::None), "cloud-print-none");
}

}  // namespace
}  // namespace zembrit::ui
