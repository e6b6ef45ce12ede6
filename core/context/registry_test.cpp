// The printer registry (snapshot order, upsert rules) and the sharing operations.

#include <gtest/gtest.h>

#include "context/context.h"
#include "database/database.h"
#include "platform/folders.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/run_task.h"
#include "tests/support/test_context.h"

namespace zembrit {
namespace {

using testing::run_task;

// Records what the context asks of the printer manager.
struct ManagerCalls {
  // One ManagerCalls is shared by the factory and by every manager it makes. share_result is what
  // share_preset returns; a default-constructed Result<> is success.
  std::vector<std::pair<std::string, bool>> enabled;
  std::vector<PrintPreset> shared;
  std::vector<std::shared_ptr<AppContext>> contexts;
  Result<> share_result;
};

class RecordingPrinterManager : public PrinterManager {
 public:
  RecordingPrinterManager(std::shared_ptr<ManagerCalls> calls) : calls_(std::move(calls)) {}
  boost::asio::awaitable<void> set_printer_enabled(std::string name, bool enabled) override {
    calls_->enabled.emplace_back(std::move(name), enabled);
    co_return;
  }
  boost::asio::awaitable<Result<>> share_preset(PrintPreset preset) override {
    calls_->shared.push_back(std::move(preset));
    co_return calls_->share_result;
  }

 private:
  std::shared_ptr<ManagerCalls> calls_;
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = testing::make_test_context(dir.path());
    ASSERT_TRUE(created) << created.error().message;
    ctx = std::move(*created);
  }
  // connect_manager makes the context hold a reference to itself; clearing it lets the context be
  // destroyed.
  void TearDown() override {
    if (ctx) ctx->set_self_ref(nullptr);  // let the test's context go
  }
  void connect_manager() {
    // The factory records the context it is handed, and the self reference is set after it so the
    // context can hand itself over.
    ctx->set_printer_manager_factory([calls = calls](std::shared_ptr<AppContext> self) {
      calls->contexts.push_back(std::move(self));
      return std::make_unique<RecordingPrinterManager>(calls);
    });
    ctx->set_self_ref(ctx);
  }
  // Saves a preset naming the printer "Office" and looks up its new id by name. Returns 0 when no
  // row has that name.
  std::int64_t saved_preset(const std::string& name) {
    PrintPreset preset;
    preset.name = name;
    preset.printer = "Office";
    EXPECT_TRUE(database::save_preset(ctx->db, preset));
    const auto presets = database::get_presets(ctx->db).value();
    for (const auto& p : presets)
      if (p.name == name) return p.id;
    return 0;
  }
  // Reads the flag back from the catalogue, so what is checked is the stored value rather than a
  // copy in memory.
  bool stored_shared(std::int64_t id) {
    const auto presets = database::get_presets(ctx->db).value();
    for (const auto& p : presets)
      if (p.id == id) return p.shared;
    ADD_FAILURE() << "no preset " << id;
    return false;
  }

  platform::ScopedKnownFolders no_folders{platform::unavailable_known_folders()};
  testing::TempDir dir;
  std::shared_ptr<AppContext> ctx;
  std::shared_ptr<ManagerCalls> calls = std::make_shared<ManagerCalls>();
};

Printer printer(std::string name, std::string state) {
  Printer p;
  p.name = std::move(name);
  p.state = std::move(state);
  return p;
}

std::vector<std::string> names(const std::vector<Printer>& printers) {
  std::vector<std::string> out;
  for (const auto& p : printers) out.push_back(p.name);
  return out;
}

// Cases: an empty registry; "Idle" not counting as idle; uppercase before lowercase; a prefix
// before longer names; multibyte UTF-8 after ASCII.
TEST_F(RegistryTest, SnapshotOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> printers;  // name, state
    std::vector<std::string> order;
  } cases[] = {
      {{}, {}},
      {{{"b", "busy"}, {"c", "idle"}, {"a", "Idle"}, {"d", "idle"}}, {"c", "d", "a", "b"}},
      {{{"B", "idle"}, {"a", "idle"}, {"A", "idle"}}, {"A", "B", "a"}},
      {{{"ab", "x"}, {"a", "x"}, {"\xc3\xa9", "x"}, {"z", "x"}}, {"a", "ab", "z", "\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    ctx->printers.write()->clear();
    for (const auto& [name, state] : c.printers) ctx->printers.upsert(printer(name, state));
    EXPECT_EQ(names(ctx->printers.snapshot()), c.order);
  }
}

TEST_F(RegistryTest, UpsertRules) {
  // Every field of base is set, so each case shows which fields a merge keeps and which it
  // replaces.
  Printer base = printer("Office", "idle");
  base.model = "M1";
  base.description = "old description";
  base.location = "Room 1";
  base.uuid = "urn:uuid:1";
  base.path = "/printers/Office";
  base.media_supported = {"iso_a4_210x297mm"};
  base.is_default = true;

  struct Case {
    std::string what;
    Printer entry;
    Printer incoming;
    Printer expected;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases;
  {
    Printer in = base;
    in.id = 9;
    in.shared = true;
    // A default Printer has an empty name, so the loop places no entry and the incoming record is
    // inserted as it is.
    cases.push_back({"new name is inserted unchanged", Printer{}, in, in,
                     {"Added new printer: Office (ID: 9)"}});
  }
  {
    Printer entry = base;
    entry.id = 4;
    entry.shared = true;
    // printer() leaves description and location empty, so the merge resets them. The new path and
    // default flag are ignored, and with id 0 shared stays true.
    Printer in = printer("Office", "stopped");
    in.model = "M2";
    in.path = "/other";
    in.is_default = false;
    Printer want = entry;
    want.state = "stopped";
    want.model = "M2";
    want.description.reset();
    want.location.reset();
    cases.push_back({"id 0 refreshes state, description, location, model only", entry, in, want,
                     {"[DEBUG] Printer `Office': idle -> stopped",
                      "Updated existing printer: Office (ID: 4)"}});
  }
  {
    Printer entry = base;  // id 0
    Printer in = base;
    in.id = 5;
    in.shared = true;
    Printer want = base;
    want.id = 5;
    want.shared = true;
    cases.push_back({"an id fills an entry without one and brings shared", entry, in, want,
                     {"[DEBUG] Printer `Office': shared false -> true",
                      "Updated existing printer: Office (ID: 5)"}});
  }
  {
    Printer entry = base;
    entry.id = 3;
    entry.shared = true;
    Printer in = base;
    in.id = 5;
    in.shared = false;
    Printer want = entry;
    want.shared = false;
    cases.push_back({"an entry keeps its id while shared is replaced", entry, in, want,
                     {"[DEBUG] Printer `Office': shared true -> false",
                      "Updated existing printer: Office (ID: 3)"}});
  }
  {
    Printer entry = base;
    entry.uuid = "";
    Printer in = base;
    in.uuid = "urn:uuid:2";
    Printer want = base;
    want.uuid = "urn:uuid:2";
    cases.push_back({"an empty uuid takes the incoming one", entry, in, want,
                     {"Updated existing printer: Office (ID: 0)"}});
  }
  {
    Printer in = base;
    in.uuid = "";
    cases.push_back({"an empty incoming uuid keeps the entry's", base, in, base,
                     {"Updated existing printer: Office (ID: 0)"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctx->printers.write()->clear();
    // Placing the entry through write() bypasses upsert, so its merge and logs happen only for the
    // incoming record.
    if (!c.entry.name.empty()) ctx->printers.write()->emplace(c.entry.name, c.entry);
    testing::LogCapture logs;
    ctx->printers.upsert(c.incoming);
    auto snapshot = ctx->printers.snapshot();
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0], c.expected);
    std::vector<std::string> lines;
    // Only lines under the context's log target are compared.
    for (const auto& r : logs.records())
      if (r.target == "zembrit::context") lines.push_back(r.message);
    EXPECT_EQ(lines, c.lines);
  }
}

// With no factory set, the name-only switch just logs the error, and the context reports no
// printer manager.
TEST_F(RegistryTest, PrinterSharingWithoutAManagerOnlyLogs) {
  testing::LogCapture logs;
  run_task(ctx->printer_sharing.set_printer_sharing("Office", true));
  EXPECT_TRUE(logs.contains(log::Level::Error, "No PrinterManager available")) << logs.text();
  EXPECT_FALSE(ctx->printer_manager());
}

TEST_F(RegistryTest, PrinterSharingReachesTheManager) {
  connect_manager();
  run_task(ctx->printer_sharing.set_printer_sharing("Office", true));
  run_task(ctx->printer_sharing.set_printer_sharing("Lab", false));
  EXPECT_EQ(calls->enabled, (std::vector<std::pair<std::string, bool>>{{"Office", true}, {"Lab", false}}));
  // Each switch asks the factory again, which receives the context itself.
  ASSERT_EQ(calls->contexts.size(), 2u);  // a new manager per call, on the context itself
  EXPECT_EQ(calls->contexts[0], ctx);
}

TEST_F(RegistryTest, PresetSharing) {
  const auto id = saved_preset("Labels");
  // Without a manager: the new flag is saved, then the missing manager is reported.
  auto no_manager = run_task(ctx->printer_sharing.set_preset_sharing(id, true));
  ASSERT_FALSE(no_manager);
  EXPECT_EQ(no_manager.error().message, "No PrinterManager available");
  // The new flag stays saved even though sharing failed for lack of a manager.
  EXPECT_TRUE(stored_shared(id));

  connect_manager();
  // With a manager, unsharing succeeds: the manager receives the preset with shared false, and
  // false is stored.
  ASSERT_TRUE(run_task(ctx->printer_sharing.set_preset_sharing(id, false)));
  ASSERT_EQ(calls->shared.size(), 1u);
  EXPECT_EQ(calls->shared[0].name, "Labels");
  EXPECT_FALSE(calls->shared[0].shared);
  EXPECT_FALSE(stored_shared(id));

  calls->share_result = fail("preset names no printer");
  auto failed = run_task(ctx->printer_sharing.set_preset_sharing(id, true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Failed to share preset: preset names no printer");
  // The share failed, so the rollback saved false again over the true written just before.
  EXPECT_FALSE(stored_shared(id));  // a share that failed leaves the preset unshared

  auto missing = run_task(ctx->printer_sharing.set_preset_sharing(4242, true));
  ASSERT_FALSE(missing);
  // An id that matches no row is reported as not found, after a successful read of the catalogue.
  EXPECT_EQ(missing.error().message, "Preset 4242 not found");
}

}  // namespace
}  // namespace zembrit
