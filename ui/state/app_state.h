#pragma once
// The UI's one global state: the engine's deps it uses, the models the views show (printers,
// presets, the default preset, the header, the task list, the job counts, the cloud print state,
// the preferences), the sidebar selection and the header controls' values, the refresh channel and
// the handles of the UI's background tasks. UI thread only, except where a function says so.
//
//   ui::AppState& state = ui::AppState::init(deps);          // once, at start-up
//   ui::AppState& state = ui::AppState::global();             // anywhere on the UI thread
//   for (auto& [name, printer] : state.printer_map.get()) ... printer->state ...
//   auto watch = state.on_change([&] { view.update(); });     // after any change of the state
//   state.send_refresh_event(ui::RefreshEvent::Tasks);        // ask for a reload
//   ui::RefreshTimer timer(state);                            // drains and reloads every 100 ms
//
// The engine reaches the UI only through the refresh channel: forward_core_events (on the UI
// runtime) turns engine events into refresh events, backup_refresh_loop adds Tasks every 15 s,
// and tick() (from RefreshTimer) drains the channel and reloads what was asked for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/broadcast.h"
#include "async/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "types/events.h"
#include "types/preferences.h"
#include "ui/state/model.h"
#include "ui/state/records.h"
#include "ui/state/window_deps.h"

namespace zembrit::ui {

using RefreshSender = async::Sender<RefreshEvent>;
using RefreshReceiver = async::Receiver<RefreshEvent>;

inline constexpr std::chrono::seconds TASK_REFRESH_INTERVAL{15};
inline constexpr std::chrono::seconds BACKUP_REFRESH_INTERVAL{15};
inline constexpr std::chrono::seconds PRINTER_REFRESH_INTERVAL{1};
inline constexpr std::size_t MAX_REFRESH_EVENTS_PER_PASS = 51;
inline constexpr std::size_t MAX_DISCARDED_WHEN_FULL = 10;

class AppState {
  // Declared first, so let go last: the background tasks end before the engine's deps go.
  WindowDeps deps_;

 public:
  using steady_time = std::chrono::steady_clock::time_point;

  // Builds the state from the engine's deps (presets, preferences with their job handling mode
  // applied to the engine, the stored sign-in token, the printers). Never fails: failures are
  // logged and replaced by fallbacks. `clock` gives the monotonic times (tests move it by hand).
  static std::unique_ptr<AppState> create(WindowDeps deps, std::shared_ptr<Clock> clock = Clock::system());
  // create() and register the result as the global, replacing any earlier one.
  static AppState& init(WindowDeps deps, std::shared_ptr<Clock> clock = Clock::system());
  static AppState* try_global();
  static AppState& global();  // only after init
  static void reset_global();  // tests

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  ~AppState();

  // --- models and fields (read by the views; change them through the operations below) ---
  Model<HeaderData> header_data;
  std::string default_preset_name;
  Model<std::optional<PrintPreset>> default_preset_entity;
  std::optional<PrintPreset> dialog_preset;  // the print dialog's last choice
  Model<PrintJobStats> job_stats;
  Model<std::vector<PrintTask>> print_tasks;  // newest first, at most 100
  Model<PrinterMap> printer_map;              // the maps' members keep their model across refreshes
  Model<PresetMap> preset_map;
  Model<std::vector<std::string>> preset_names;  // database order
  std::string selected_printer;
  std::string selected_preset;
  std::optional<std::string> current_printer;  // header controls
  std::string current_paper_size;
  std::int32_t current_copies = 1;
  RefreshSender refresh_sender;
  RefreshReceiver refresh_receiver;
  Model<CloudPrintState> cloud_print_state;
  // Task handles: releasing one cancels its task (the shell's runtime makes them).
  std::shared_ptr<void> keep_alive_task;
  std::vector<std::shared_ptr<void>> background_tasks;
  Model<Preferences> preferences;
  steady_time last_printer_refresh;
  steady_time last_refresh;
  // How many times refresh_tasks has read the job list: a view that needs one read for a change
  // sees whether the refresh events already made it.
  std::uint64_t task_reads = 0;
  // Task refreshes queued by selection changes and not yet processed.
  std::uint32_t selection_refreshes = 0;
  FocusGroup focus_group = FocusGroup::TaskStatus;
  TaskStatusFilter status_filter = TaskStatusFilter::All;
  std::shared_ptr<Clock> clock;

  // --- the engine's deps (window_deps.h) ---
  const database::Database& db() const { return deps_.db; }
  const EventSink& events() const { return deps_.events; }
  JobHandling& job_handling() const { return *deps_.job_handling; }
  SignInGuard& sign_in() const { return *deps_.sign_in.pending; }
  const std::string& endpoint() const { return deps_.endpoint; }
  const std::filesystem::path& preference_dir() const { return deps_.preference_dir; }
  const SharingCalls& sharing() const { return deps_.sharing; }
  const async::CancellationToken& quit_token() const { return deps_.quit; }
  JobSubmission job_submission() const;
  // A receiver of the engine's events sent from now on.
  async::BroadcastReceiver<AppEvent> subscribe_events() const;

  // --- refresh channel ---
  // Never blocks; when the channel is full, drops up to 10 of the oldest events and retries once.
  void send_refresh_event(RefreshEvent event);
  // The core event bridge (a task on the UI runtime): engine events to refresh events. A lag
  // is logged and answered with a reload of everything; it ends when the broadcast closes.
  static boost::asio::awaitable<void> forward_core_events(async::BroadcastReceiver<AppEvent> events,
                                                          RefreshSender sender);
  // Queues Tasks every `period` (skipped while the channel is full). Never returns.
  static boost::asio::awaitable<void> backup_refresh_loop(
      RefreshSender sender, std::chrono::steady_clock::duration period = BACKUP_REFRESH_INTERVAL);

  // --- reloads ---
  // Drains up to 51 queued events (the rest are dropped) and runs each kind of reload once:
  // printers, presets, tasks, then the cloud print state (the later cloud event wins).
  void process_refresh_events();
  // The two halves of process_refresh_events, for a window nobody sees: take_refresh_events
  // drains the channel (logging each event) and notes the reloads; run_refresh_reloads runs the
  // reloads noted since the last run, each kind once. Noted reloads add up over several takes.
  void take_refresh_events();
  void run_refresh_reloads();
  bool reloads_pending() const;
  // Notes a job list reload (with the counts) for the next run_refresh_reloads.
  void reload_tasks_later();
  // Reads the job list for the sidebar's selection and, unless `counts` is false, the job counts
  // (a full pass over the table: a change of the selection alone leaves them as they are).
  void refresh_tasks(bool counts = true);
  void refresh_printers();
  void refresh_presets();
  // The render-time duties, for a UI timer: process_refresh_events; refresh_tasks once 15 s
  // have passed since last_refresh; refresh_printers once 1 s has passed since
  // last_printer_refresh.
  void tick();

  // --- selection and header ---
  void update_header_data();
  void set_sidebar_selection(FocusGroup focus, std::string value);
  // "printer", "copies" or "paper_size": writes current_printer / current_copies (below 1
  // counts as 1) / current_paper_size into the header's preset in the database.
  Result<> save_preset_attribute(std::string_view attribute);

  // Called once after an operation above has changed what the views show (nested operations
  // notify once; a reload that finds the same data does not notify).
  Subscription on_change(std::function<void()> callback) { return changed_.add(std::move(callback)); }

  // The map observers' logging (registered by create()).
  void on_printers_changed() const;
  void on_presets_changed() const;

 private:
  AppState(WindowDeps deps, std::shared_ptr<Clock> clock, RefreshSender sender, RefreshReceiver receiver);
  class Batch;
  friend class Batch;

  // Replaces a model's value when it differs and remembers that the state changed.
  template <class T>
  void put(Model<T>& model, T value) {
    if (model.set_if_changed(std::move(value))) dirty_ = true;
  }

  // The reloads noted by take_refresh_events and not yet run.
  struct Pending {
    bool printers = false;
    bool presets = false;
    bool tasks = false;
    std::uint32_t task_events = 0;
    std::optional<RefreshEvent> cloud;
  };
  void apply_cloud_event(RefreshEvent cloud);

  Pending pending_;
  Observers changed_;
  int batch_depth_ = 0;
  bool dirty_ = false;
  Subscription printers_observer_;
  Subscription presets_observer_;
};

// Drives AppState::tick() from a Qt timer on the UI thread (default every 100 ms); what a tick
// changes reaches the views through AppState::on_change and the models' observers.
class RefreshTimer {
 public:
  explicit RefreshTimer(AppState& state, std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  ~RefreshTimer();
  RefreshTimer(const RefreshTimer&) = delete;
  RefreshTimer& operator=(const RefreshTimer&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zembrit::ui
