/*
 * Tests for AppState's start-up, reloads, refresh channel, selection, header saves and timing.
 * Each test seeds the fixture's engine with printers, presets, jobs or files, builds a state with
 * make_state, drives it through its public operations and then checks the models, the engine's
 * state and the captured log lines. The fixture's clock only moves when a test calls advance, so
 * the 1 s and 15 s rules of tick() are reached exactly. count_task_queries gives a counter of job
 * list reads that a test can reset in place.
 */
#include "ui/state/app_state.h"

#include "app_state/preferences_file.h"
#include "app_state/token_store.h"
#include "ui/state/state_fixture.h"

namespace zembrit::ui {
namespace {

using log::Level;

// Inherits the fixture's engine, logs, clock and seeding helpers; adds nothing of its own.
class AppStateTest : public testing::StateFixture {};

// With no presets in the database, start-up falls back to a preset named "Default" with 1 copy, A4
// paper and no printer, and the header stays empty.
TEST_F(AppStateTest, AnEmptyCatalogueStartsFromTheFallbacks) {
  auto state = make_state();
  EXPECT_EQ(state->default_preset_name, "Default");
  EXPECT_EQ(state->current_copies, 1);
  EXPECT_EQ(state->current_paper_size, "A4");
  EXPECT_EQ(state->current_printer, std::nullopt);
  EXPECT_EQ(state->default_preset_entity.get(), std::nullopt);
  EXPECT_TRUE(state->header_data->is_empty());
  EXPECT_EQ(state->cloud_print_state.get(), CloudPrintState::None);
  EXPECT_EQ(state->focus_group, FocusGroup::TaskStatus);
  EXPECT_EQ(state->status_filter, TaskStatusFilter::All);
  // The log lines are part of the checked behaviour: a change of their text breaks these
  // expectations.
  EXPECT_TRUE(logs.contains(Level::Debug, "Got 0 presets during initialization"));
  EXPECT_TRUE(logs.contains(Level::Debug, "Initialized from preset 'Default': copies=1, paper_size=A4"));
  EXPECT_TRUE(logs.contains(Level::Debug, "[DEBUG INIT] Initializing AppState with provided AppContext - instance 0x"));
  auto lines = logs.messages();
  // Compared as a whole message, so this line must log nothing after the equals sign when
  // current_printer is empty.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[DEBUG SET_GLOBAL] Setting AppState as global - current_printer="),
            lines.end());
}

// Two presets are marked default here; start-up takes the first in database order ("Labels"), not
// the last ("Photos").
TEST_F(AppStateTest, TheFirstDefaultPresetIsTheInitialOneAndHeadsTheHeader) {
  add_printer("Office");
  add_preset("Plain");
  add_preset("Labels", true, "Office", 3);
  add_preset("Photos", true);
  auto state = make_state();
  EXPECT_EQ(state->default_preset_name, "Labels");
  EXPECT_EQ(state->current_copies, 3);
  EXPECT_EQ(state->current_printer, "Office");
  ASSERT_TRUE(state->header_data->is_preset());
  // same() compares model identity: the header holds the very model stored in preset_map, not a
  // copy.
  EXPECT_TRUE(state->header_data->preset->same(state->preset_map->at("Labels")));
  ASSERT_TRUE(state->header_data->preset_printer->get());
  EXPECT_EQ(state->header_data->preset_printer->get()->name, "Office");
  // Names keep database insertion order, not alphabetical order.
  EXPECT_EQ(state->preset_names.get(), (std::vector<std::string>{"Plain", "Labels", "Photos"}));
  ASSERT_TRUE(state->default_preset_entity.get());
  EXPECT_EQ(state->default_preset_entity.get()->name, "Labels");

  // A refresh keeps the first default too (not the last one).
  state->refresh_presets();
  EXPECT_EQ(state->default_preset_name, "Labels");
}

// With no default marked, the first preset ("First", 2 copies) sets the initial header values.
TEST_F(AppStateTest, WithoutADefaultTheFirstPresetIsTheInitialOne) {
  add_preset("First", false, std::nullopt, 2);
  add_preset("Second");
  auto state = make_state();
  EXPECT_EQ(state->default_preset_name, "First");
  EXPECT_EQ(state->current_copies, 2);
}

// Each case saves a preferences file, resets the engine to Silent and builds a fresh state, which
// must apply the file's mode to the engine.
TEST_F(AppStateTest, PreferencesSetTheEnginesModeAndAStoredTokenSignsIn) {
  struct Case {
    std::string mode_text;
    JobHandlingMode expected;
  };
  // The mode text is matched by case: "Reject" is not "reject" and ends with the engine in Silent.
  for (const Case& c : {Case{"reject", JobHandlingMode::Reject}, Case{"confirm", JobHandlingMode::Confirm},
                        Case{"Reject", JobHandlingMode::Silent}, Case{"silent", JobHandlingMode::Silent}}) {
    ASSERT_TRUE(engine.job_handling->set(JobHandlingMode::Silent));
    Preferences prefs;
    prefs.job_handling_mode = c.mode_text;
    ASSERT_TRUE(app_state::save_preferences(prefs, engine.folders.preference_dir));
    auto state = make_state();
    EXPECT_EQ(engine.job_handling->get(), c.expected) << c.mode_text;
    EXPECT_EQ(state->preferences->job_handling_mode, c.mode_text);
  }
  // No file: the defaults, so confirm.
  std::filesystem::remove(engine.folders.preference_dir / "preferences.toml");
  // The engine is set to Silent first so that reading Confirm proves start-up applied the default.
  ASSERT_TRUE(engine.job_handling->set(JobHandlingMode::Silent));
  make_state();
  EXPECT_EQ(engine.job_handling->get(), JobHandlingMode::Confirm);
  EXPECT_TRUE(logs.contains(Level::Debug, "No OAuth token file found: "));
  EXPECT_EQ(engine.token->get(), std::nullopt);

  // A token saved with the default machine id is loaded into the engine by the next start-up.
  ASSERT_TRUE(app_state::save_oauth_token(engine.folders.preference_dir, "stored-token"));
  make_state();
  EXPECT_EQ(engine.token->get(), "stored-token");
}

// The token is saved under a different machine id, so reading it at start-up fails.
TEST_F(AppStateTest, ATokenFileFromAnotherMachineLeavesTheUserSignedOut) {
  auto other = [] { return Result<std::string>("a-different-machine-id"); };
  ASSERT_TRUE(app_state::save_oauth_token(engine.folders.preference_dir, "foreign-token", other));
  make_state();
  EXPECT_EQ(engine.token->get(), std::nullopt);
  // One failure is logged, the user stays signed out and the token file is left on disk.
  EXPECT_EQ(logs.count("Failed to decrypt OAuth token: "), 1u) << logs.text();
  EXPECT_TRUE(std::filesystem::exists(engine.folders.preference_dir / "oauth_token.toml"));
}

// Job status matching ignores case in both the list filter ("Failed" finds the 15 "failed" jobs)
// and the counts.
TEST_F(AppStateTest, TasksAreTheNewestHundredAndCountsCoverTheWholeTable) {
  // 150 jobs: 50 "Pending", 30 "pending", 20 "queued", 25 "completed", 15 "failed", 10 "processing".
  std::vector<std::pair<std::string, int>> mix = {{"Pending", 50}, {"pending", 30}, {"queued", 20},
                                                  {"completed", 25}, {"failed", 15}, {"processing", 10}};
  for (auto& [status, n] : mix)
    for (int i = 0; i < n; ++i) add_job(status, i % 2 ? "Office" : "Lab", std::nullopt, 3);
  auto state = make_state();
  state->refresh_tasks();
  const auto& tasks = state->print_tasks.get();
  // Only the 100 newest of 150 are listed: jobs added later are newer, so the list holds the last
  // 100 added: 10 processing, 15 failed, 25 completed, 20 queued and 30 pending.
  ASSERT_EQ(tasks.size(), 100u);
  EXPECT_TRUE(std::is_sorted(tasks.begin(), tasks.end(),
                             [](const PrintTask& a, const PrintTask& b) { return a.created_at > b.created_at; }));
  // "processing" jobs were added last, so one of them heads the newest-first list.
  EXPECT_EQ(tasks.front().status, "processing");
  // The job's size of 3 comes back multiplied by 0.1.
  EXPECT_EQ(tasks.front().size, 3 * 0.1);
  EXPECT_EQ(state->job_stats->total, 150);
  // "Pending" and "pending" lower-case alike: the later group's count replaces the earlier.
  EXPECT_TRUE(state->job_stats->pending == 50 || state->job_stats->pending == 30);
  EXPECT_EQ(state->job_stats->queued, 20);
  EXPECT_EQ(state->job_stats->completed, 25);

  state->set_sidebar_selection(FocusGroup::TaskStatus, "Failed");
  state->refresh_tasks();
  EXPECT_EQ(state->print_tasks->size(), 15u);
  // A status selection narrows the list but the counts still cover all 150 jobs.
  EXPECT_EQ(state->job_stats->total, 150);
  state->set_sidebar_selection(FocusGroup::Printer, "Lab");
  state->refresh_tasks();
  EXPECT_TRUE(std::all_of(state->print_tasks->begin(), state->print_tasks->end(),
                          [](const PrintTask& t) { return t.printer == "Lab"; }));
  // An empty printer selection applies no printer filter, so the newest 100 come back again.
  state->set_sidebar_selection(FocusGroup::Printer, "");
  state->refresh_tasks();
  EXPECT_EQ(state->print_tasks->size(), 100u) << "an empty printer selection filters nothing";
}

// One pass merges duplicate events into one reload of each kind and handles at most 51 events.
TEST_F(AppStateTest, RefreshPassesMergeEventsAndDropTheExcess) {
  add_printer("Office");
  auto state = make_state();
  logs.clear();
  state->process_refresh_events();
  EXPECT_TRUE(logs.messages().empty()) << "an empty channel does nothing";

  // Ten Tasks events: each is logged as received and as a task refresh, but the job list is read
  // once.
  for (int i = 0; i < 10; ++i) state->send_refresh_event(RefreshEvent::Tasks);
  logs.clear();
  auto task_queries = count_task_queries();
  state->process_refresh_events();
  EXPECT_EQ(logs.count("🔄 [REFRESH EVENT] Received refresh event: Tasks"), 10u);
  EXPECT_EQ(logs.count("🔄 [REFRESH EVENT] Will refresh tasks"), 10u);
  EXPECT_EQ(logs.count("Processing task refresh event"), 1u);
  EXPECT_EQ(*task_queries, 1) << "one task query";

  // 60 queued: 51 handled, 9 dropped; a Printers only among the last 9 causes no printer reload.
  for (int i = 0; i < 59; ++i) state->send_refresh_event(RefreshEvent::Presets);
  state->send_refresh_event(RefreshEvent::Printers);
  logs.clear();
  state->process_refresh_events();
  EXPECT_TRUE(logs.contains(Level::Warn, "🔄 [REFRESH EVENT] Dropped 9 excessive events to prevent UI blocking"));
  EXPECT_EQ(logs.count("🔄 [REFRESH EVENT] Received refresh event: "), 51u);
  EXPECT_FALSE(logs.contains("Processing printer refresh event"));
  EXPECT_EQ(logs.count("🔄 [REFRESH EVENT] Processing preset refresh event"), 1u);
}

// Presets is sent before Printers, yet printers reload first; of two cloud events in one pass only
// the later is applied.
TEST_F(AppStateTest, ReloadsRunInAFixedOrderAndTheLaterCloudEventWins) {
  auto state = make_state();
  state->send_refresh_event(RefreshEvent::Presets);
  state->send_refresh_event(RefreshEvent::CloudPrintUnavailable);
  state->send_refresh_event(RefreshEvent::Printers);
  state->send_refresh_event(RefreshEvent::CloudPrintAvailable);
  logs.clear();
  int changes = 0;
  // The pass changes printers, presets and the cloud state, but observers hear of it once.
  auto watch = state->on_change([&] { ++changes; });
  state->process_refresh_events();
  EXPECT_EQ(state->cloud_print_state.get(), CloudPrintState::Available);
  EXPECT_EQ(changes, 1) << "one change notification per pass";
  auto messages = logs.messages();
  auto at = [&](std::string_view text) {
    return std::find(messages.begin(), messages.end(), text) - messages.begin();
  };
  EXPECT_LT(at("Processing printer refresh event"), at("🔄 [REFRESH EVENT] Processing preset refresh event"));
  // The earlier CloudPrintUnavailable is overridden before it is applied, so no update to
  // unavailable is logged.
  EXPECT_FALSE(logs.contains("Will update cloud print to unavailable\n"));

  // Reversed order: Unavailable now comes last and wins.
  state->send_refresh_event(RefreshEvent::CloudPrintAvailable);
  state->send_refresh_event(RefreshEvent::CloudPrintUnavailable);
  state->process_refresh_events();
  EXPECT_EQ(state->cloud_print_state.get(), CloudPrintState::Unavailable);
}

// After a sign-out the window asks for a new sign-in until the channel is established again; the
// connection's end that follows does not hide that.
TEST_F(AppStateTest, ASignOutStaysShownUntilTheChannelIsEstablishedAgain) {
  // One pass per event, so each state below follows from the previous one.
  auto state = make_state();
  // Unavailable right after SignInRequired keeps SignInRequired; after Available it shows
  // Unavailable.
  const std::pair<RefreshEvent, CloudPrintState> steps[] = {
      {RefreshEvent::CloudPrintNotReceiving, CloudPrintState::NotReceiving},
      {RefreshEvent::CloudPrintAvailable, CloudPrintState::Available},
      {RefreshEvent::CloudPrintSignInRequired, CloudPrintState::SignInRequired},
      {RefreshEvent::CloudPrintUnavailable, CloudPrintState::SignInRequired},
      {RefreshEvent::CloudPrintAvailable, CloudPrintState::Available},
      {RefreshEvent::CloudPrintUnavailable, CloudPrintState::Unavailable},
  };
  for (const auto& [event, shown] : steps) {
    SCOPED_TRACE(to_string(event));
    state->send_refresh_event(event);
    state->process_refresh_events();
    EXPECT_EQ(state->cloud_print_state.get(), shown);
  }
}

// Passes taken while nobody sees the window add up: one run reloads each kind once, and the
// cloud states end as the passes one after the other would have left them.
TEST_F(AppStateTest, PassesTakenApartRunAsOneReloadOfEachKind) {
  add_printer("Office");
  auto state = make_state();
  auto task_queries = count_task_queries();
  // Three takes hold 1 + 2 + 2 = 5 Tasks events, one Printers, one Presets and two cloud events.
  const RefreshEvent passes[][3] = {
      {RefreshEvent::Tasks, RefreshEvent::Printers, RefreshEvent::CloudPrintSignInRequired},
      {RefreshEvent::Tasks, RefreshEvent::CloudPrintUnavailable, RefreshEvent::Tasks},
      {RefreshEvent::Presets, RefreshEvent::Tasks, RefreshEvent::Tasks},
  };
  logs.clear();
  for (const auto& pass : passes) {
    for (RefreshEvent event : pass) state->send_refresh_event(event);
    // take_refresh_events only notes reloads: no job read and no printer reload happen before
    // run_refresh_reloads.
    state->take_refresh_events();
  }
  EXPECT_EQ(*task_queries, 0);
  EXPECT_FALSE(logs.contains("Processing printer refresh event"));
  EXPECT_EQ(logs.count("🔄 [REFRESH EVENT] Will refresh tasks"), 5u);
  EXPECT_TRUE(state->reloads_pending());
  // One run performs each noted kind of reload once and clears the pending state.
  state->run_refresh_reloads();
  EXPECT_FALSE(state->reloads_pending());
  EXPECT_EQ(*task_queries, 1);
  EXPECT_EQ(logs.count("Processing printer refresh event"), 1u);
  EXPECT_EQ(logs.count("🔄 [REFRESH EVENT] Processing preset refresh event"), 1u);
  EXPECT_EQ(logs.count("Processing task refresh event"), 1u);
  // Signed out, then the connection's end: still signed out.
  EXPECT_EQ(state->cloud_print_state.get(), CloudPrintState::SignInRequired);

  // Available and then Unavailable, taken in separate passes, end as Unavailable, as two separate
  // processed passes would.
  const RefreshEvent connected[][1] = {{RefreshEvent::CloudPrintAvailable}, {RefreshEvent::CloudPrintUnavailable}};
  for (const auto& pass : connected) {
    state->send_refresh_event(pass[0]);
    state->take_refresh_events();
  }
  state->run_refresh_reloads();
  EXPECT_EQ(state->cloud_print_state.get(), CloudPrintState::Unavailable);
}

// 100 sends fill the channel; the 101st drops the 10 oldest, all of them Printers here, and then
// queues.
TEST_F(AppStateTest, AFullChannelLosesItsTenOldestEvents) {
  auto state = make_state();
  for (int i = 0; i < 100; ++i) state->send_refresh_event(i < 10 ? RefreshEvent::Printers : RefreshEvent::Presets);
  logs.clear();
  state->send_refresh_event(RefreshEvent::Tasks);
  EXPECT_TRUE(logs.contains(Level::Debug, "🔄 [EVENT SEND] Discarded 10 old events, channel was full"));
  std::vector<RefreshEvent> queued;
  while (auto e = state->refresh_receiver.try_receive()) queued.push_back(*e);
  // 100 - 10 dropped + 1 new = 91 events left: 90 Presets followed by the Tasks.
  ASSERT_EQ(queued.size(), 91u);
  EXPECT_EQ(std::count(queued.begin(), queued.end(), RefreshEvent::Printers), 0);
  EXPECT_EQ(queued.back(), RefreshEvent::Tasks);
}

// A refresh updates an existing printer in place through its own model; only a printer being added
// or removed notifies the map's observers.
TEST_F(AppStateTest, PrinterModelsKeepTheirIdentityAcrossRefreshes) {
  add_printer("Office");
  add_printer("Lab");
  auto state = make_state();
  Model<Printer> office = state->printer_map->at("Office");
  int office_changes = 0, map_changes = 0;
  auto watch_office = office.observe([&] { ++office_changes; });
  auto watch_map = state->printer_map.observe([&] { ++map_changes; });

  // Adding an existing name again changes its state to "stopped" in the engine.
  add_printer("Office", "stopped");
  state->refresh_printers();
  EXPECT_TRUE(state->printer_map->at("Office").same(office));
  EXPECT_EQ(office->state, "stopped");
  EXPECT_EQ(office_changes, 1);
  EXPECT_EQ(map_changes, 0) << "no member came or went";

  {
    // The write guard is released at the end of this block, before refresh_printers reads the
    // engine's printers.
    auto guard = engine.printers->write();
    guard->erase("Lab");
  }
  add_printer("Garage");
  logs.clear();
  state->refresh_printers();
  EXPECT_EQ(logs.count("🔄 [PRINTER REFRESH] Removed printer: Lab"), 1u);
  EXPECT_EQ(logs.count("🔄 [PRINTER REFRESH] Added new printer: Garage"), 1u);
  EXPECT_TRUE(logs.contains("🔄 [PRINTER REFRESH] Completed Entity-based update: 2 printers"));
  EXPECT_EQ(map_changes, 1);
  // The printer observer registered by create() logs the names in sorted order after a membership
  // change.
  EXPECT_TRUE(logs.contains("[PRINTER OBSERVER] Current printer names: [\"Garage\", \"Office\"]")) << logs.text();
}

// Reloading unchanged printers and tasks notifies nobody and keeps the header's models.
TEST_F(AppStateTest, AReloadThatFindsTheSameDataChangesNothing) {
  add_printer("Office");
  add_preset("Labels", true, "Office");
  auto state = make_state();
  state->refresh_printers();
  // Takes a copy of the header model before the later refreshes.
  auto header = state->header_data;
  const HeaderData* before = &state->header_data.get();
  auto printer_model = *before->preset_printer;
  int changes = 0, header_changes = 0;
  auto watch = state->on_change([&] { ++changes; });
  auto watch_header = state->header_data.observe([&] { ++header_changes; });
  state->refresh_printers();
  state->refresh_tasks();
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(header_changes, 0);
  EXPECT_TRUE(state->header_data->preset_printer->same(printer_model)) << "the header keeps its models";

  // The header's preset uses "Office", so a change of that printer produces a new header value and
  // one notification of each kind.
  add_printer("Office", "stopped");  // the preset's printer changed: a new header copy
  state->refresh_printers();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(header_changes, 1);
  EXPECT_EQ(state->header_data->preset_printer->get()->state, "stopped");
}

// Presets are keyed by name: a rename under the same id removes the old entry, adds a new one, and
// leaves other presets' models untouched.
TEST_F(AppStateTest, APresetRenameIsARemoveAndAnAdd) {
  auto preset = add_preset("Draft");
  add_preset("Labels", true);
  auto state = make_state();
  Model<PrintPreset> labels = state->preset_map->at("Labels");
  logs.clear();
  state->refresh_presets();
  // A refresh with no database change logs that it skipped the update.
  EXPECT_TRUE(logs.contains("🔄 [PRESET REFRESH] No changes detected, skipping update"));

  // Database failure-free rename: same id, new name.
  ASSERT_TRUE(engine.db.lock()->execute(fmt::format(
      "UPDATE presets SET name = 'Final' WHERE id = {}", preset.id)));
  logs.clear();
  state->refresh_presets();
  EXPECT_TRUE(logs.contains("🔄 [PRESET REFRESH] Preset 'Final' changed: (Updated: ")) << logs.text();
  EXPECT_TRUE(logs.contains("🔄 [PRESET REFRESH] Removed preset: 'Draft'"));
  EXPECT_TRUE(logs.contains("🔄 [PRESET REFRESH] Added new preset: 'Final'"));
  EXPECT_FALSE(state->preset_map->contains("Draft"));
  EXPECT_TRUE(state->preset_map->at("Labels").same(labels));
  // Names follow database order: the renamed preset was inserted first.
  EXPECT_EQ(state->preset_names.get(), (std::vector<std::string>{"Final", "Labels"}));
}

// The sidebar focus decides the header: a printer, a preset, or for task statuses the default
// preset; every selection queues a Tasks refresh.
TEST_F(AppStateTest, TheSelectionChoosesTheHeader) {
  add_printer("Office");
  // The default preset names a printer the engine does not have.
  add_preset("Labels", true, "Gone");
  add_preset("Plain", false, "Office");
  auto state = make_state();

  struct Case {
    FocusGroup focus;
    std::string value;
    HeaderData::Kind kind;
    std::string stored;  // the value as logged
  };
  // Preset names match by case ("plain" gives an empty header); an unknown status text ("failed",
  // "Done") is stored as "All" while "Failed" is kept.
  for (const Case& c : {Case{FocusGroup::Printer, "Office", HeaderData::Kind::Printer, "Office"},
                        Case{FocusGroup::Printer, "Nowhere", HeaderData::Kind::Empty, "Nowhere"},
                        Case{FocusGroup::Printer, "", HeaderData::Kind::Empty, ""},
                        Case{FocusGroup::Preset, "Plain", HeaderData::Kind::Preset, "Plain"},
                        Case{FocusGroup::Preset, "plain", HeaderData::Kind::Empty, "plain"},
                        Case{FocusGroup::TaskStatus, "Failed", HeaderData::Kind::Preset, "Failed"},
                        Case{FocusGroup::TaskStatus, "failed", HeaderData::Kind::Preset, "All"},
                        Case{FocusGroup::TaskStatus, "Done", HeaderData::Kind::Preset, "All"}}) {
    logs.clear();
    state->set_sidebar_selection(c.focus, c.value);
    EXPECT_EQ(state->header_data->kind, c.kind) << c.value;
    EXPECT_TRUE(logs.contains(fmt::format("selected: {}:{}", to_string(c.focus), c.stored))) << logs.text();
    EXPECT_TRUE(logs.contains("🔄 [EVENT SEND] Successfully sent event: Tasks"));
  }
  // A status or preset selection leaves selected_printer at the last printer choice, here "".
  EXPECT_EQ(state->selected_printer, "") << "the last printer choice stays";
  // The default preset's printer is not known: a Preset header with no printer.
  EXPECT_EQ(state->header_data->preset_printer->get(), std::nullopt);
  state->set_sidebar_selection(FocusGroup::Preset, "Plain");
  ASSERT_TRUE(state->header_data->preset_printer->get());
  EXPECT_EQ(state->header_data->preset_printer->get()->name, "Office");
}

// Each save writes one header control into the header's preset in the database and queues a
// Presets reload.
TEST_F(AppStateTest, HeaderControlsSaveIntoTheShownPreset) {
  add_printer("Office");
  auto preset = add_preset("Labels", true);
  auto state = make_state();
  struct Case {
    std::string attribute;
    std::int32_t copies;
    std::uint32_t saved_copies;
  };
  state->current_paper_size = "Letter";
  state->current_printer = "Office";
  // Copies below 1 are stored as 1 (-3 and 0 both give 1); saving paper_size or printer leaves the
  // stored copies at 1, the value the 0 case stored.
  for (const Case& c : {Case{"copies", 4, 4}, Case{"copies", -3, 1}, Case{"copies", 0, 1},
                        Case{"paper_size", 9, 1}, Case{"printer", 9, 1}}) {
    state->current_copies = c.copies;
    ASSERT_TRUE(state->save_preset_attribute(c.attribute)) << c.attribute;
    // The header's preset shows the saved value only after the queued Presets reload.
    clock->advance(std::chrono::seconds(1));
    state->process_refresh_events();
    auto stored = (*database::get_presets(engine.db))[0];
    EXPECT_EQ(stored.options.copies, c.attribute == "copies" ? c.saved_copies : 1u) << c.copies;
  }
  auto stored = (*database::get_presets(engine.db))[0];
  EXPECT_EQ(stored.options.media_size, "Letter");
  EXPECT_EQ(stored.printer, "Office");
  // The printer is logged in an optional's textual form.
  EXPECT_TRUE(logs.contains("[PRESET SAVE] Updated printer to: Some(\"Office\")"));

  // Attribute names match by case: "Copies" is rejected with an error result and an error log.
  auto bad = state->save_preset_attribute("Copies");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Unsupported attribute: Copies");
  EXPECT_TRUE(logs.contains(Level::Error, "[PRESET SAVE] Unsupported attribute: Copies"));

  // With a printer selected the header holds no preset, so the save does nothing but still
  // succeeds.
  state->set_sidebar_selection(FocusGroup::Printer, "Office");
  logs.clear();
  EXPECT_TRUE(state->save_preset_attribute("copies"));
  EXPECT_TRUE(logs.contains("[PRESET SAVE] No preset found in header data, skipping save"));
  (void)preset;
}

// Times from the start: nothing at 0 s, printers at 1 s, tasks at 15 s; a selection reload at 29 s
// moves last_refresh, so at 43 s (14 s later) no tasks are read.
TEST_F(AppStateTest, TicksReloadTasksEvery15SecondsAndPrintersEverySecond) {
  auto state = make_state();
  logs.clear();
  auto task_queries = count_task_queries();
  state->tick();
  EXPECT_EQ(*task_queries, 0) << "nothing is due yet";
  clock->advance(std::chrono::seconds(1));
  state->tick();
  EXPECT_TRUE(logs.contains("🔄 [PRINTER REFRESH] Completed Entity-based update: 0 printers"));
  EXPECT_EQ(*task_queries, 0);
  add_job("queued");
  clock->advance(std::chrono::seconds(14));
  *task_queries = 0;
  state->tick();
  EXPECT_EQ(*task_queries, 1);
  EXPECT_EQ(state->print_tasks->size(), 1u);
  // A selection change counts as a reload for the 15 s rule.
  clock->advance(std::chrono::seconds(14));
  state->set_sidebar_selection(FocusGroup::TaskStatus, "All");
  state->process_refresh_events();
  *task_queries = 0;
  clock->advance(std::chrono::seconds(14));
  state->tick();
  EXPECT_EQ(*task_queries, 0);
}

// A second init replaces the first global; reset_global leaves no global behind.
TEST_F(AppStateTest, InitRegistersTheGlobalAndTheMapObserversLogMembershipChanges) {
  add_preset("Labels", true, "Office", 2);
  EXPECT_EQ(AppState::try_global(), nullptr);
  AppState::init(window_deps(engine), clock);
  AppState& second = AppState::init(window_deps(engine), clock);  // replaces the first
  EXPECT_EQ(&AppState::global(), &second);
  logs.clear();
  add_preset("Photos");
  second.refresh_presets();
  // The preset observer registered by create() logs the new size and each member once a preset is
  // added.
  EXPECT_TRUE(logs.contains("[PRESET OBSERVER] *** PRESET LIST CHANGED *** now has 2 presets")) << logs.text();
  EXPECT_TRUE(logs.contains("[PRESET OBSERVER] [Labels] 'Labels' (ID: 1, Default: true, Shared: false, "
                            "Printer: Some(\"Office\"), Updated: "));
  EXPECT_TRUE(logs.contains("[PRESET OBSERVER] Default preset: 'Labels' with 2 copies, A4 paper size"));
  AppState::reset_global();
  EXPECT_EQ(AppState::try_global(), nullptr);
}

// paper_sizes lists exactly these six names in this order.
TEST(PaperSizes, SixChoices) {
  EXPECT_EQ(paper_sizes(), (std::vector<std::string>{"A4", "A5", "Letter", "Legal", "Envelope", "Custom.4x6"}));
}

}  // namespace
}  // namespace zembrit::ui
