// Shared printers with a recording responder: the registration's texts and order, the monitor's
// reactions to the enabled flag and to quit, and presets shared as printers.
#include "platform/machine_id.h"
#include "printer/sharing.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "async/blocking.h"
#include "async/spawn.h"
#include "database/database.h"
#include "printer/host.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace zembrit::printer {
namespace {

using namespace std::chrono_literals;

// Shared between the test and every responder the factory makes; one mutex guards all fields
// because monitors call the responder on the io thread while assertions read from the test thread.
// With refuse set, register_service fails before appending anything.
struct Calls {
  std::mutex mutex;
  std::vector<std::string> log;  // "create", "withdraw <full>", "register <type> <host> <port>"
  std::vector<MdnsServiceInfo> registered;
  bool refuse = false;
  // Returns a copy of the whole log taken under the lock and leaves the log as it was, so later
  // calls still see earlier entries.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return log;
  }
  // Matches by prefix, so "register" counts every "register <type> <host> <port>" line and
  // "withdraw" every withdrawal, whatever name follows.
  std::size_t count(const std::string& prefix) {
    std::lock_guard lock(mutex);
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
};

// Keeps a log line per call: a registration records type, host and port and also keeps the full
// info for the TXT checks; a withdrawal records the full name. Both return success unless refuse
// is set.
class RecordingResponder final : public MdnsResponder {
 public:
  explicit RecordingResponder(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  Result<> register_service(const MdnsServiceInfo& info) override {
    std::lock_guard lock(calls_->mutex);
    if (calls_->refuse) return fail("Daemon not running");
    calls_->log.push_back(fmt::format("register {} {} {}", info.type, info.host, info.port));
    calls_->registered.push_back(info);
    return {};
  }
  Result<> withdraw(const std::string& full_name) override {
    std::lock_guard lock(calls_->mutex);
    calls_->log.push_back("withdraw " + full_name);
    return {};
  }

 private:
  std::shared_ptr<Calls> calls_;
};

// The spans of the first line whose message starts with `message`.
std::vector<std::string> spans_of(const zembrit::testing::LogCapture& logs, const std::string& message) {
  for (const auto& r : logs.records())
    if (r.message.starts_with(message)) return r.spans;
  return {"(no such line)"};
}

class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory appends "create" each time the manager asks for a responder, which lets tests
    // count responders: one per real registration, none for an already registered or unknown
    // printer.
    manager_ = make_manager(deps_, [calls = calls_]() -> Result<std::shared_ptr<MdnsResponder>> {
      {
        std::lock_guard lock(calls->mutex);
        calls->log.push_back("create");
      }
      return std::make_shared<RecordingResponder>(calls);
    });
    // work_ keeps io_.run() from returning while no handler is queued, so the monitors that
    // add_printer spawns keep running between run() calls.
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Quit must come first: each monitor withdraws its announcement and ends only on the cancelled
    // token, and it needs the context still running to do so; only then are the work guard
    // released and the context stopped.
    engine_.quit.cancel();
    EXPECT_TRUE(wait_for_monitors(deps_, 10s));
    work_.reset();
    io_.stop();
    thread_.join();
    (void)async::wait_blocking_calls(io_, std::chrono::steady_clock::now() + 10s);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Blocks the test thread on the task's future; f.get() rethrows anything the task threw.
    auto f = async::spawn(io_, std::move(task), boost::asio::use_future);
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  }
  AirPrinterService office() {
    Printer p;
    p.name = "Office";
    p.model = "Laser 9";
    p.uri = "ipp://127.0.0.1:1/printers/Office";
    // A well-formed UUID as a URN, which config_for keeps verbatim (see ServiceUuid), so the TXT
    // "UUID" pair can be compared literally.
    p.uuid = "urn:uuid:7c4e1a52-2f0b-4d8e-9a61-3b5f2c8d9e01";
    return make_service(config_for(p));
  }

  zembrit::testing::TempDir dir_;
  zembrit::testing::TestEngine engine_{dir_.path()};
  // All parts come from the test engine, so the manager's stored services, registrations, monitor
  // set and quit token are the engine's own, and cancelling engine_.quit ends the monitors.
  SharingDeps deps_{.db = engine_.db,
                    .services = engine_.shared_printers,
                    .registrations = engine_.registrations,
                    .quit = engine_.quit,
                    .monitors = engine_.sharing_monitors};
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  std::shared_ptr<AirPrinterManager> manager_;
  boost::asio::io_context io_;
  // Declared after io_ because it is built from io_'s executor; members initialise in declaration
  // order.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(SharingTest, RegistrationWithdrawsTwiceThenAnnouncesTheSubtypeOnTheCustomHost) {
  zembrit::testing::LogCapture logs;
  auto service = run(manager_->add_printer(office()));
  ASSERT_TRUE(run(manager_->register_printer("Office")));
  const std::string instance = "Office@" + host_name();
  const std::string full = instance + "._ipp._tcp.local.";
  EXPECT_EQ(calls_->take(), (std::vector<std::string>{
                                "create", "withdraw " + full, "withdraw " + full,
                                "register _universal._sub._ipp._tcp.local. " + host_name() + "-8631.local. 8631"}));
  const auto& info = calls_->registered.at(0);
  EXPECT_EQ(info.instance, instance);
  EXPECT_EQ(info.txt.size(), 15u);
  std::map<std::string, std::string> txt(info.txt.begin(), info.txt.end());
  // The path "/printers/Office" loses its first character: "printers/Office".
  EXPECT_EQ(txt["rp"], "printers/Office");  // no leading "/"
  EXPECT_EQ(txt["note"], instance);
  EXPECT_EQ(txt["product"], "DEZ Uvedire R");
  EXPECT_EQ(txt["UUID"], "urn:uuid:7c4e1a52-2f0b-4d8e-9a61-3b5f2c8d9e01");
  EXPECT_TRUE(spans_of(logs, "Registered printer: " + instance).empty());  // not from a switch

  // Twice: one announcement.
  ASSERT_TRUE(run(manager_->register_printer("Office")));
  // The second call is answered from the registrations record: no responder, no announcement, only
  // the debug line.
  EXPECT_EQ(calls_->count("register"), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Printer Office is already registered"));
  ASSERT_TRUE(run(manager_->unregister_printer("Office")));
  EXPECT_EQ(calls_->take().back(), "withdraw " + full);
  // Nothing recorded any more: at once, nothing withdrawn.
  const auto before = calls_->take().size();
  ASSERT_TRUE(run(manager_->unregister_printer("Office")));
  EXPECT_EQ(calls_->take().size(), before);
  // Unknown printer: success, nothing made.
  ASSERT_TRUE(run(manager_->register_printer("Nobody")));
  // Still the single responder from the first registration.
  EXPECT_EQ(calls_->count("create"), 1u);
}

TEST_F(SharingTest, MonitorFollowsTheFlagThroughCopiesAndWithdrawsAtQuit) {
  zembrit::testing::LogCapture logs;
  auto service = run(manager_->add_printer(office()));
  // add_printer with a known name returns the stored service; equal enabled pointers show both
  // share one cell, so any copy's store reaches the same monitor.
  auto again = run(manager_->add_printer(office()));  // the stored one comes back
  EXPECT_EQ(again.enabled, service.enabled);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Starting printer state monitor for Office, initial state: false"));

  auto copy = run(manager_->get_printer("Office"));
  ASSERT_TRUE(copy);
  copy->enabled->store_and_wake(true);
  ASSERT_TRUE(zembrit::testing::eventually([&] { return calls_->count("register") == 1; }));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Enabling printer Office"));
  service.enabled->store_and_wake(true);  // already on: checked below, after the next change

  // A switch's registration and withdrawal log inside the span "mDNS"; the switch's own lines not.
  const std::string instance = "Office@" + host_name();
  ASSERT_TRUE(logs.wait_for("Registered printer: " + instance));
  EXPECT_EQ(spans_of(logs, "Registered printer: " + instance), std::vector<std::string>{"mDNS"});
  EXPECT_EQ(spans_of(logs, "Using hostname: "), std::vector<std::string>{"mDNS"});
  EXPECT_TRUE(spans_of(logs, "Enabling printer Office").empty());
  // The override switches the stored service's flag; the monitor then logs "Disabling printer
  // Office" and withdraws.
  run(manager_->set_printer_enabled("Office", false));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "printers available: [\"Office\"], Office, false")) << logs.text();
  ASSERT_TRUE(zembrit::testing::eventually([&] { return logs.contains(log::Level::Info, "Disabling printer Office"); }));
  // The monitor takes the changes in order: storing the value it had registered nothing.
  EXPECT_EQ(calls_->count("register"), 1u);
  ASSERT_TRUE(logs.wait_for("unregister_printer: Office"));
  EXPECT_EQ(spans_of(logs, "unregister_printer: Office"), std::vector<std::string>{"mDNS"});
  run(manager_->set_printer_enabled("Office", true));
  // Re-enabling announces again: second register.
  ASSERT_TRUE(zembrit::testing::eventually([&] { return calls_->count("register") == 2; }));

  engine_.quit.cancel();
  ASSERT_TRUE(zembrit::testing::eventually([&] { return logs.contains(log::Level::Info, "Successfully unregistered printer Office"); }));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Received quit signal for printer Office"));
}

// A quit can wait for the monitors: each withdraws its announcement (at least 1 s) and ends.
TEST_F(SharingTest, QuitCanWaitForTheMonitorsWithdrawals) {
  // With no monitor started, even a zero limit succeeds.
  EXPECT_TRUE(wait_for_monitors(deps_, 0ms)) << "no monitor yet";
  zembrit::testing::LogCapture logs;
  auto service = run(manager_->add_printer(office()));
  EXPECT_FALSE(wait_for_monitors(deps_, 0ms)) << "its monitor runs";
  service.enabled->store_and_wake(true);
  ASSERT_TRUE(zembrit::testing::eventually([&] { return calls_->count("register") == 1; }));
  ASSERT_TRUE(logs.wait_for("Registered printer: "));

  engine_.quit.cancel();
  // The withdrawal takes at least 1 s, so a zero-limit wait right after the cancel still sees the
  // monitor running.
  EXPECT_FALSE(wait_for_monitors(deps_, 0ms)) << "the withdrawal waits 1 s";
  ASSERT_TRUE(wait_for_monitors(deps_, 5s));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Received quit signal for printer Office"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Successfully unregistered printer Office")) << logs.text();
}

TEST_F(SharingTest, AFlagChangeDuringARegistrationIsNotLost) {
  auto service = run(manager_->add_printer(office()));
  service.enabled->store_and_wake(true);
  // Switched off while the registration (at least 200 ms) runs.
  ASSERT_TRUE(zembrit::testing::eventually([&] { return calls_->count("create") == 1; }));
  service.enabled->store_and_wake(false);
  ASSERT_TRUE(zembrit::testing::eventually([&] { return calls_->count("register") == 1; }));
  const std::string full = "Office@" + host_name() + "._ipp._tcp.local.";
  // Three withdrawals: the two the registration makes before announcing, plus one from the off
  // switch the monitor takes afterwards; the last log line must be that third one.
  ASSERT_TRUE(zembrit::testing::eventually([&] { return calls_->take().back() == "withdraw " + full && calls_->count("withdraw") == 3; }));
}

TEST_F(SharingTest, PresetsBecomePrintersWithAStableUuidAndClearErrors) {
  Printer p;
  p.name = "Label";
  p.model = "ZD421";
  p.uri = "ipp://127.0.0.1:1/printers/Label";
  p.location = "Dock";
  // Saved to the database, where the lookup of preset.printer finds "Label"; "Deleted" is never
  // saved, hence the not-found error at the end.
  ASSERT_TRUE(database::save_printer(engine_.db, p));
  PrintPreset preset;
  preset.name = "Shipping";
  preset.printer = "Label";
  preset.shared = true;

  zembrit::testing::LogCapture logs;
  auto shared = run(manager_->share_preset_service(preset));
  ASSERT_TRUE(shared) << shared.error().message;
  // Derived from preset "Shipping" and printer "Label": name "Shipping_via_Label", path
  // "/printers/" + name, model "ZD421 (Preset: Shipping)", location taken from the printer.
  EXPECT_EQ(shared->name, "Shipping_via_Label");
  EXPECT_EQ(shared->path, "/printers/Shipping_via_Label");
  EXPECT_EQ(shared->make_and_model, "ZD421 (Preset: Shipping)");
  EXPECT_EQ(shared->info, "Preset Shipping via printer Label");
  EXPECT_EQ(shared->location, "Dock");
  // A bare 36-character UUID, without the "urn:uuid:" prefix.
  EXPECT_EQ(shared->uuid.size(), 36u);
  EXPECT_TRUE(logs.contains(log::Level::Info, "Shared preset `Shipping' as printer"));
  EXPECT_EQ(spans_of(logs, "mDNS register printer: Shipping_via_Label"), std::vector<std::string>{"mDNS"});
  ASSERT_TRUE(zembrit::testing::eventually([&] { return calls_->count("register") == 1; }));
  auto twice = run(manager_->share_preset_service(preset));
  ASSERT_TRUE(twice);
  // The uuid depends only on the machine id and the service name, so sharing the same preset again
  // gives the same value.
  EXPECT_EQ(twice->uuid, shared->uuid);
  // Unshared next: once its monitor has taken that change, the second share has registered nothing.
  PrintPreset unshared = preset;
  unshared.shared = false;
  ASSERT_TRUE(run(manager_->share_preset_service(unshared)));
  ASSERT_TRUE(zembrit::testing::eventually([&] { return logs.contains(log::Level::Info, "Disabling printer Shipping_via_Label"); }));
  // Still one: the second share of the already registered preset added no announcement before the
  // unshare.
  EXPECT_EQ(calls_->count("register"), 1u);
  EXPECT_EQ(preset_service_uuid("m", "Shipping_via_Label"), preset_service_uuid("m", "Shipping_via_Label"));
  // Deterministic in both inputs and different for another machine id.
  EXPECT_NE(preset_service_uuid("m", "Shipping_via_Label"), preset_service_uuid("n", "Shipping_via_Label"));

  PrintPreset none = preset;
  none.printer.reset();
  // A preset without printer fails before any service is made; an unknown printer name fails with
  // a message naming it.
  EXPECT_EQ(run(manager_->share_preset_service(none)).error().message, "预设没有关联打印机");
  PrintPreset gone = preset;
  gone.printer = "Deleted";
  EXPECT_EQ(run(manager_->share_preset_service(gone)).error().message, "打印机 Deleted 未找到");
}

// A catalogue's printer uuid that is no UUID ("urn:uuid:windows-printer:Office") becomes a
// name-based one, the same for the same machine and name; a UUID, bare or as a URN, is kept.
TEST(ServiceUuid, APrinterUuidThatIsNoUuidBecomesANameBasedOne) {
  Printer p;
  p.name = "Office";
  p.uuid = "urn:uuid:windows-printer:Office";
  const std::string made = make_service(config_for(p)).uuid;
  // The expectation uses the same function with the same machine id, so it holds on any machine.
  EXPECT_EQ(made, "urn:uuid:" + preset_service_uuid(platform::machine_id().value_or(""), "Office"));
  EXPECT_EQ(make_service(config_for(p)).uuid, made);
  p.name = "Desk";
  EXPECT_NE(make_service(config_for(p)).uuid, made);
  // Well-formed UUIDs are kept exactly as given, with or without the URN prefix.
  for (const char* kept : {"urn:uuid:7c4e1a52-2f0b-4d8e-9a61-3b5f2c8d9e01", "7c4e1a52-2f0b-4d8e-9a61-3b5f2c8d9e01"}) {
    p.uuid = kept;
    EXPECT_EQ(make_service(config_for(p)).uuid, kept);
  }
}

TEST(HostFacts, AddressChoiceAndHostName) {
  using A = InterfaceAddress;
  // Per the cases: a loopback entry is skipped; between eth0 and enp3s0 the expectation is
  // enp3s0's address; an empty address is skipped; an entry with the third field false is not
  // picked, giving nullopt.
  EXPECT_EQ(pick_local_ip({{"lo", "127.0.0.1", true, true}, {"eth0", "10.0.0.5", true, false}}), "10.0.0.5");
  EXPECT_EQ(pick_local_ip({A{"eth0", "10.0.0.5", true, false}, A{"enp3s0", "10.0.0.6", true, false}}), "10.0.0.6");
  EXPECT_EQ(pick_local_ip({A{"enp3s0", "", true, false}, A{"wlan0", "10.0.0.7", true, false}}), "10.0.0.7");
  EXPECT_EQ(pick_local_ip({A{"en0", "10.0.0.8", false, false}, A{"lo", "127.0.0.1", true, true}}), std::nullopt);
  // Only an exact lower-case ".local" suffix is stripped; "pc.LOCAL" and "pc.local." come back
  // unchanged.
  EXPECT_EQ(clean_host_name("pc.local"), "pc");
  EXPECT_EQ(clean_host_name("pc.LOCAL"), "pc.LOCAL");
  EXPECT_EQ(clean_host_name("pc.local."), "pc.local.");
  EXPECT_EQ(clean_host_name("\xff\xfe"), "localhost");
}

}  // namespace
}  // namespace zembrit::printer
