/*
 * Holds the UI's view of printers, presets, print jobs, the header and the cloud-print status.
 * create builds it once from the database, the preferences and the token store, and a bounded
 * channel of refresh events keeps it current. forward_core_events maps engine events to
 * RefreshEvents, and backup_refresh_loop adds a periodic task refresh. The UI thread's tick drains
 * the channel, marks pending reloads, runs them, and also reloads on its own timers. Reloads run
 * inside a Batch, so change observers are notified once, at the end of the outermost batch, and
 * only if something marked the state dirty.
 */
#include "ui/state/app_state.h"

#include <algorithm>
#include <set>
#include <utility>

#include <QString>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app_state/preferences_file.h"
#include "app_state/token_store.h"
#include "database/database.h"
#include "log/log.h"
#include "ui/state/log_target.h"

namespace zembrit::ui {

namespace {

// The slot is a function-local static, created on first use; init fills it and reset_global
// empties it.
std::unique_ptr<AppState>& global_slot() {
  static std::unique_ptr<AppState> state;
  return state;
}

// Formats an optional string for log fields: nullopt gives "None", otherwise "Some(", the text as
// debug_quoted writes it, and ")".
std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(";
  debug_quoted(*text, out);
  out += ")";
  return out;
}

// Lower-cases through QString, so letters beyond ASCII are folded too; the job counts use it to
// match status words regardless of case.
std::string lower(const std::string& text) {
  return QString::fromStdString(text).toLower().toStdString();
}

// The preset a new state starts from: the first marked default, else the first.
const PrintPreset* initial_preset(const std::vector<PrintPreset>& presets) {
  auto it = std::find_if(presets.begin(), presets.end(), [](const PrintPreset& p) { return p.is_default; });
  if (it != presets.end()) return &*it;
  // An empty list gives null, and create then falls back to fixed defaults.
  return presets.empty() ? nullptr : &presets.front();
}

}  // namespace

// Groups nested operations so the change observers run once, at the end of the outermost one.
class AppState::Batch {
 public:
  // The depth counter lives in AppState, so a Batch opened in a callee joins the caller's instead
  // of notifying on its own.
  explicit Batch(AppState& state) : state_(state) { ++state_.batch_depth_; }
  ~Batch() {
    // exchange clears dirty_ before notify runs, so the next outermost batch starts clean; with
    // nothing dirty, no observer runs.
    if (--state_.batch_depth_ == 0 && std::exchange(state_.dirty_, false)) state_.changed_.notify();
  }

 private:
  AppState& state_;
};

// Both refresh timestamps start at the clock's now, so tick's first timed reloads come one full
// interval after construction.
AppState::AppState(WindowDeps deps, std::shared_ptr<Clock> clk, RefreshSender sender, RefreshReceiver receiver)
    : deps_(std::move(deps)),
      refresh_sender(std::move(sender)),
      refresh_receiver(std::move(receiver)),
      clock(std::move(clk)) {
  last_printer_refresh = clock->steady_now();
  last_refresh = last_printer_refresh;
}

AppState::~AppState() = default;

std::unique_ptr<AppState> AppState::create(WindowDeps deps, std::shared_ptr<Clock> clock) {
  // The registry lives in the engine's context: its address tells the contexts apart.
  log::debug(kStateTarget, "[DEBUG INIT] Initializing AppState with provided AppContext - instance {}",
             fmt::ptr(deps.printers.get()));
  // The state keeps both ends of the bounded channel, which lets send_refresh_event drain old
  // events itself when the channel is full.
  auto [sender, receiver] = async::channel<RefreshEvent>(REFRESH_CHANNEL_CAPACITY);

  std::vector<PrintPreset> presets;
  // A failed preset read is logged and start-up goes on with no presets, which selects the fixed
  // defaults below.
  if (auto listed = database::get_presets(deps.db)) {
    presets = std::move(*listed);
  } else {
    log::error(kStateTarget, "Failed to get presets during initialization: {}", listed.error().message);
  }
  log::debug(kStateTarget, "Got {} presets during initialization", presets.size());

  std::unique_ptr<AppState> state(
      new AppState(std::move(deps), std::move(clock), std::move(sender), std::move(receiver)));
  const WindowDeps& engine = state->deps_;
  const PrintPreset* initial = initial_preset(presets);
  // Example: with presets [A, B marked default], B's name, copies, media size and printer seed the
  // header inputs; with no presets the values are "Default", 1 copy, "A4" and no printer.
  state->default_preset_name = initial ? initial->name : "Default";
  state->current_copies = initial ? static_cast<std::int32_t>(initial->options.copies) : 1;
  state->current_paper_size = initial ? initial->options.media_size : "A4";
  state->current_printer = initial ? initial->printer : std::nullopt;
  // Observers are attached only further down, so none of these initial values reaches an observer.
  state->default_preset_entity.set_silently(initial ? std::optional<PrintPreset>(*initial) : std::nullopt);

  Preferences preferences = app_state::load_preferences(engine.preference_dir);
  // A mode carried by the preferences is pushed to the job-handling setting, and the result of set
  // is ignored.
  if (auto mode = preferences.mode()) (void)engine.job_handling->set(*mode);
  // The loaded preferences go out on the engine's event channel before the state keeps its own
  // copy.
  engine.events.send(AppEvent(SystemEventPreferencesLoaded{preferences}));
  if (auto token = app_state::load_oauth_token(engine.preference_dir)) engine.sign_in.token->set(std::move(token));

  log::debug(kStateTarget, "Initialized from preset '{}': copies={}, paper_size={}", state->default_preset_name,
             state->current_copies, state->current_paper_size);
  state->preferences.set_silently(std::move(preferences));

  auto printers = engine.printers->snapshot();
  log::debug(kStateTarget, "Got {} printers during initialization", printers.size());
  // Printers are keyed by name, so a later printer with a duplicate name replaces the earlier one
  // through insert_or_assign.
  state->printer_map.update_silently([&](PrinterMap& map) {
    for (auto& printer : printers) {
      std::string name = printer.name;
      map.insert_or_assign(std::move(name), Model<Printer>(std::move(printer)));
    }
  });
  state->preset_map.update_silently([&](PresetMap& map) {
    for (const auto& preset : presets) map.insert_or_assign(preset.name, Model<PrintPreset>(preset));
  });
  // preset_names keeps the database's order and any duplicate names, while preset_map keeps one
  // entry per name.
  state->preset_names.update_silently([&](std::vector<std::string>& names) {
    for (const auto& preset : presets) names.push_back(preset.name);
  });

  log::debug(kStateTarget, "[DEBUG SET_GLOBAL] Setting AppState as global - current_printer={}", state->selected_printer);
  // The observers capture this raw pointer. Their handles are kept as members, so they share the
  // state's lifetime.
  AppState* self = state.get();
  state->printers_observer_ = state->printer_map.observe([self] { self->on_printers_changed(); });
  log::debug(kStateTarget, "[PRINTER OBSERVER] Printer list observer setup completed");
  state->presets_observer_ = state->preset_map.observe([self] { self->on_presets_changed(); });
  log::debug(kStateTarget, "[PRESET OBSERVER] Preset list observer setup completed");

  // The header is computed only after the maps and observers are in place, because it looks names
  // up in both maps.
  state->update_header_data();
  log::debug(kStateTarget, "AppState initialized; background tasks start once the UI runtime is up");
  return state;
}

// Replaces any earlier global instance; the old one is destroyed when the slot is reassigned.
AppState& AppState::init(WindowDeps deps, std::shared_ptr<Clock> clock) {
  auto state = create(std::move(deps), std::move(clock));
  global_slot() = std::move(state);
  return *global_slot();
}

AppState* AppState::try_global() { return global_slot().get(); }

// Precondition: init has run and reset_global has not emptied the slot since; try_global is the
// checked form.
AppState& AppState::global() { return *global_slot(); }

void AppState::reset_global() { global_slot().reset(); }

JobSubmission AppState::job_submission() const {
  // Gathers just the dependencies a job submission needs from the engine's context.
  return JobSubmission{.blobs_dir = deps_.blobs_dir, .db = deps_.db, .events = deps_.events, .jobs = deps_.jobs};
}

async::BroadcastReceiver<AppEvent> AppState::subscribe_events() const { return deps_.event_source->subscribe(); }

// --- refresh channel ---

void AppState::send_refresh_event(RefreshEvent event) {
  // Never waits. A closed channel drops the event with an error log, and a full channel is handled
  // below.
  auto sent = refresh_sender.try_send(event);
  if (sent) {
    log::debug(kStateTarget, "🔄 [EVENT SEND] Successfully sent event: {}", to_string(event));
    return;
  }
  if (sent.error().error == async::TrySendError::Closed) {
    log::error(kStateTarget, "🔄 [EVENT SEND] Failed to send event: {} - Disconnected(..)", to_string(event));
    return;
  }
  // When the channel is full, up to MAX_DISCARDED_WHEN_FULL of the oldest events are removed
  // through the state's own receiver, and the send is tried once more.
  std::size_t removed = 0;
  while (removed < MAX_DISCARDED_WHEN_FULL && refresh_receiver.try_receive()) ++removed;
  if (removed > 0)
    log::debug(kStateTarget, "🔄 [EVENT SEND] Discarded {} old events, channel was full", removed);
  // If the retry fails too, the event is dropped with a warning.
  auto retried = refresh_sender.try_send(event);
  if (!retried) {
    log::warn(kStateTarget, "🔄 [EVENT SEND] Failed to send event after cleanup: {} - {}", to_string(event),
              retried.error().error == async::TrySendError::Full ? "Full(..)" : "Disconnected(..)");
  }
}

// Runs until the broadcast stream fails for a reason other than lag. Each engine event maps to at
// most one refresh event, and send waits while the channel is full.
boost::asio::awaitable<void> AppState::forward_core_events(async::BroadcastReceiver<AppEvent> events,
                                                           RefreshSender sender) {
  while (true) {
    auto got = co_await events.receive();
    if (!got) {
      if (got.error().kind == async::ReceiveError::Lagged) {
        // The receiver goes on with the oldest event still in the ring; what it missed is
        // unknown, so everything is reloaded.
        log::error(kStateTarget, "Core event bridge missed {} engine events; reloading everything",
                   got.error().missed);
        // These three refresh events cover every reloadable list. A failed send here ends the
        // bridge, while a failed send further down only skips that event.
        for (RefreshEvent e : {RefreshEvent::Printers, RefreshEvent::Presets, RefreshEvent::Tasks})
          if (auto sent = co_await sender.send(e); !sent) co_return;
        continue;
      }
      log::error(kStateTarget, "Core event bridge stopped: {}", got.error().message());
      co_return;
    }
    const AppEvent& event = *got;
    log::debug(kStateTarget, "Received event: {}", event);
    std::optional<RefreshEvent> refresh;
    if (event.is<PrinterEvent>()) {
      log::debug(kStateTarget, "Printer event received, sending refresh event");
      refresh = RefreshEvent::Printers;
    } else if (event.is<PresetEvent>()) {
      log::debug(kStateTarget, "Preset event received, sending refresh event");
      refresh = RefreshEvent::Presets;
    } else if (event.is<PrintJobEvent>()) {
      log::debug(kStateTarget, "PrintJob event received, sending refresh event");
      refresh = RefreshEvent::Tasks;
    } else if (const auto* cloud = event.get_if<CloudPrintEvent>()) {
      if (cloud->is<CloudPrintEvent::Established>()) refresh = RefreshEvent::CloudPrintAvailable;
      else if (const auto* gone = cloud->get_if<CloudPrintEvent::Disconnected>()) {
        if (gone->reason == kCloudUnauthorized) refresh = RefreshEvent::CloudPrintSignInRequired;
        else if (gone->reason.starts_with(kCloudNotReceiving)) refresh = RefreshEvent::CloudPrintNotReceiving;
        else refresh = RefreshEvent::CloudPrintUnavailable;
      }
    }
    // Events of any other kind produce no refresh.
    if (!refresh) continue;
    // Waits while the channel is full; a channel without receiver drops the event.
    if (auto sent = co_await sender.send(*refresh); !sent) continue;
  }
}

// A fallback task refresh every period. try_send never waits, so a full channel just skips that
// round, and the loop never ends on its own.
boost::asio::awaitable<void> AppState::backup_refresh_loop(RefreshSender sender,
                                                           std::chrono::steady_clock::duration period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (true) {
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto sent = sender.try_send(RefreshEvent::Tasks);
    if (sent) {
      log::debug(kStateTarget, "🔄 [BACKUP REFRESH] Sent backup task refresh event (event-driven is primary)");
    } else if (sent.error().error == async::TrySendError::Full) {
      log::debug(kStateTarget, "🔄 [BACKUP REFRESH] Channel full, skipping backup refresh");
    } else {
      log::debug(kStateTarget, "Failed to send backup task refresh event: sending on a disconnected channel");
    }
  }
}

// --- reloads ---

void AppState::process_refresh_events() {
  // Draining only marks pending work, and the reloads run once afterwards. Ten Printers events in
  // one pass therefore cost a single printer reload.
  take_refresh_events();
  run_refresh_reloads();
}

// Drains the channel completely but keeps at most MAX_REFRESH_EVENTS_PER_PASS events; the rest are
// read and discarded, so the channel is empty afterwards.
void AppState::take_refresh_events() {
  std::vector<RefreshEvent> events;
  std::size_t dropped = 0;
  while (true) {
    auto got = refresh_receiver.try_receive();
    if (!got) {
      // A disconnect is logged only when the pass had not already reached its cap.
      if (got.error() == async::TryReceiveError::Closed && events.size() < MAX_REFRESH_EVENTS_PER_PASS)
        log::error(kStateTarget, "🔄 [REFRESH EVENT] Channel disconnected");
      break;
    }
    if (events.size() >= MAX_REFRESH_EVENTS_PER_PASS) {
      ++dropped;
      continue;
    }
    log::debug(kStateTarget, "🔄 [REFRESH EVENT] Received refresh event: {}", to_string(*got));
    events.push_back(*got);
  }
  if (dropped > 0)
    log::warn(kStateTarget, "🔄 [REFRESH EVENT] Dropped {} excessive events to prevent UI blocking", dropped);
  if (events.empty()) return;

  // The Batch here covers the pending cloud state that may be applied below, so any notification
  // comes once at its end.
  Batch batch(*this);
  log::debug(kStateTarget, "🔄 [REFRESH EVENT] Processing {} refresh events", events.size());
  std::optional<RefreshEvent> cloud;  // the later cloud event of the pass wins
  for (RefreshEvent event : events) {
    switch (event) {
      case RefreshEvent::Printers:
        pending_.printers = true;
        log::debug(kStateTarget, "🔄 [REFRESH EVENT] Will refresh printers");
        break;
      case RefreshEvent::Presets:
        pending_.presets = true;
        log::debug(kStateTarget, "🔄 [REFRESH EVENT] Will refresh presets");
        break;
      case RefreshEvent::Tasks:
        pending_.tasks = true;
        // Counting Tasks events lets run_refresh_reloads tell how many came from selection
        // changes.
        ++pending_.task_events;
        log::debug(kStateTarget, "🔄 [REFRESH EVENT] Will refresh tasks");
        break;
      case RefreshEvent::CloudPrintAvailable:
        cloud = event;
        log::debug(kStateTarget, "🔄 [REFRESH EVENT] Will update cloud print to available");
        break;
      case RefreshEvent::CloudPrintUnavailable:
        cloud = event;
        log::debug(kStateTarget, "🔄 [REFRESH EVENT] Will update cloud print to unavailable");
        break;
      case RefreshEvent::CloudPrintNotReceiving:
        cloud = event;
        log::debug(kStateTarget, "🔄 [REFRESH EVENT] Will update cloud print to not receiving");
        break;
      case RefreshEvent::CloudPrintSignInRequired:
        cloud = event;
        log::debug(kStateTarget, "🔄 [REFRESH EVENT] Will update cloud print to sign-in required");
        break;
    }
  }
  if (cloud) {
    // Passes taken before and not yet run keep their order: the earlier pass's state comes first.
    if (pending_.cloud) apply_cloud_event(*pending_.cloud);
    // Example: pending Unavailable, then a pass with Available and SignInRequired. Unavailable is
    // applied now, and SignInRequired waits as the new pending state.
    pending_.cloud = cloud;
  }
}

void AppState::run_refresh_reloads() {
  if (!reloads_pending()) return;
  Batch batch(*this);
  // The pending flags are taken and reset before any reload runs, so a reload that requests more,
  // through reload_tasks_later, lands in the next pass.
  const Pending pending = std::exchange(pending_, Pending{});
  if (pending.printers) {
    log::debug(kStateTarget, "Processing printer refresh event");
    // refresh_printers also refreshes presets itself, so when both flags are set, presets are read
    // twice.
    refresh_printers();
  }
  if (pending.presets) {
    log::debug(kStateTarget, "🔄 [REFRESH EVENT] Processing preset refresh event");
    refresh_presets();
  }
  // Refreshes that only selection changes asked for leave the counts: the selection does not
  // change them.
  const bool only_selections = pending.task_events > 0 && pending.task_events <= selection_refreshes;
  // The counter stops at zero. Example: 2 selection refreshes and 2 task events are only
  // selections, so counts are skipped and the counter drops to 0. With 3 task events, counts are
  // read and it also drops to 0.
  selection_refreshes = selection_refreshes > pending.task_events ? selection_refreshes - pending.task_events : 0;
  if (pending.tasks) {
    log::debug(kStateTarget, "Processing task refresh event");
    refresh_tasks(!only_selections);
  }
  // The cloud state is applied last, after the list reloads.
  if (pending.cloud) apply_cloud_event(*pending.cloud);
}

bool AppState::reloads_pending() const {
  return pending_.printers || pending_.presets || pending_.tasks || pending_.cloud;
}

// Adds no task event, so this request alone gives a reload with the status counts read.
void AppState::reload_tasks_later() { pending_.tasks = true; }

// SignInRequired holds against a later Unavailable but is replaced by Available or NotReceiving.
void AppState::apply_cloud_event(RefreshEvent cloud) {
  if (cloud == RefreshEvent::CloudPrintAvailable) {
    log::debug(kStateTarget, "🔄 [REFRESH EVENT] Processing cloud print available event");
    put(cloud_print_state, CloudPrintState::Available);
    log::debug(kStateTarget, "🔄 [REFRESH EVENT] Cloud print state updated to Available");
  } else if (cloud == RefreshEvent::CloudPrintUnavailable) {
    log::debug(kStateTarget, "🔄 [REFRESH EVENT] Processing cloud print unavailable event");
    // After a sign-out the connection's end says nothing new: the user must still sign in.
    if (cloud_print_state.get() != CloudPrintState::SignInRequired) {
      put(cloud_print_state, CloudPrintState::Unavailable);
      log::debug(kStateTarget, "🔄 [REFRESH EVENT] Cloud print state updated to Unavailable");
    }
  } else if (cloud == RefreshEvent::CloudPrintNotReceiving) {
    put(cloud_print_state, CloudPrintState::NotReceiving);
    log::debug(kStateTarget, "🔄 [REFRESH EVENT] Cloud print state updated to NotReceiving");
  } else if (cloud == RefreshEvent::CloudPrintSignInRequired) {
    put(cloud_print_state, CloudPrintState::SignInRequired);
    log::debug(kStateTarget, "🔄 [REFRESH EVENT] Cloud print state updated to SignInRequired");
  }
}

// The job list is filtered by the sidebar focus: the status word, the selected printer or the
// selected preset. An empty selection means no filter, and counts=false skips reading the
// per-status totals.
void AppState::refresh_tasks(bool counts) {
  Batch batch(*this);
  // Resetting last_refresh pushes tick's next timed task reload a full interval away.
  last_refresh = clock->steady_now();
  ++task_reads;
  std::optional<std::string> status, printer, preset;
  switch (focus_group) {
    case FocusGroup::TaskStatus: status = status_word(status_filter); break;
    case FocusGroup::Printer:
      if (!selected_printer.empty()) printer = selected_printer;
      break;
    case FocusGroup::Preset:
      if (!selected_preset.empty()) preset = selected_preset;
      break;
  }
  std::vector<PrintTask> tasks;
  {
    log::Span span{"filter", {{"status", debug_optional(status)},
                              {"printer", debug_optional(printer)},
                              {"preset", debug_optional(preset)}}};
    auto jobs = database::list_print_jobs(deps_.db, status, printer, preset, true);
    if (jobs) {
      tasks.reserve(jobs->size());
      for (auto& job : *jobs) tasks.push_back(PrintTask::from_job(std::move(job)));
    } else {
      // On a read error the shown list becomes empty rather than keeping the old rows.
      log::error(kStateTarget, "Failed to get print jobs: {}", jobs.error().message);
    }
  }
  put(print_tasks, std::move(tasks));
  if (!counts) return;
  // total sums every status, including those without a field of their own. Example: rows pending
  // 2, Completed 5 and failed 1 give total 8, pending 2 and completed 5, while queued keeps its
  // default. A read error stores the defaults.
  PrintJobStats stats;
  if (auto read = database::job_counts_by_status(deps_.db)) {
    for (const auto& [word, count] : *read) {
      stats.total += count;
      std::string status_lower = lower(word);
      if (status_lower == "pending") stats.pending = count;
      else if (status_lower == "queued") stats.queued = count;
      else if (status_lower == "completed") stats.completed = count;
    }
  } else {
    log::error(kStateTarget, "Failed to get job stats: {}", read.error().message);
  }
  put(job_stats, stats);
}

// Known printers receive new data through put on their model. The map itself is rewritten through
// update only when names were added or removed.
void AppState::refresh_printers() {
  Batch batch(*this);
  auto snapshot = deps_.printers->snapshot();
  last_printer_refresh = clock->steady_now();
  const PrinterMap& map = printer_map.get();
  std::set<std::string> incoming;
  std::vector<std::pair<std::string, Model<Printer>>> added;
  for (auto& printer : snapshot) {
    incoming.insert(printer.name);
    if (auto it = map.find(printer.name); it != map.end()) {
      // A printer keeps its map entry across refreshes; only its data goes through put.
      Model<Printer> model = it->second;
      put(model, printer);
    } else {
      log::debug(kStateTarget, "🔄 [PRINTER REFRESH] Added new printer: {}", printer.name);
      added.emplace_back(printer.name, Model<Printer>(printer));
    }
  }
  std::vector<std::string> removed;
  for (const auto& [name, model] : map)
    if (!incoming.contains(name)) removed.push_back(name);
  if (!added.empty() || !removed.empty()) {
    // Marks the state dirty so the outermost Batch notifies for the added or removed printers.
    dirty_ = true;
    printer_map.update([&](PrinterMap& m) {
      for (auto& [name, model] : added) m.insert_or_assign(name, std::move(model));
      for (const auto& name : removed) {
        log::debug(kStateTarget, "🔄 [PRINTER REFRESH] Removed printer: {}", name);
        m.erase(name);
      }
    });
  }
  log::debug(kStateTarget, "🔄 [PRINTER REFRESH] Completed Entity-based update: {} printers", printer_map->size());
  // Preset headers look up their printer in printer_map, so presets and the header are rebuilt
  // after it changes.
  refresh_presets();
  update_header_data();
}

// Decides whether the list changed by count first, then by matching each id and comparing
// updated_at and name. Only a change rewrites models, the map and the name list.
void AppState::refresh_presets() {
  Batch batch(*this);
  log::Span span{"preset-observer"};
  log::debug(kStateTarget, "🔄 [PRESET REFRESH] Starting preset list refresh");
  std::vector<PrintPreset> presets;
  if (auto listed = database::get_presets(deps_.db)) {
    presets = std::move(*listed);
  } else {
    log::error(kStateTarget, "Failed to get presets from core module during initialization: {}",
               listed.error().message);
  }
  log::debug(kStateTarget, "🔄 [PRESET REFRESH] Retrieved {} presets from database", presets.size());

  const PresetMap& map = preset_map.get();
  bool changed = false;
  if (presets.size() != map.size()) {
    log::debug(kStateTarget, "🔄 [PRESET REFRESH] Length changed: {} -> {}", map.size(), presets.size());
    changed = true;
  } else {
    // Matching is by id, but the map is keyed by name, so a renamed preset leaves below as one
    // added name and one removed name.
    for (const auto& preset : presets) {
      auto it = std::find_if(map.begin(), map.end(),
                             [&](const auto& entry) { return entry.second->id == preset.id; });
      if (it == map.end()) {
        log::debug(kStateTarget, "🔄 [PRESET REFRESH] New preset found: '{}'", preset.name);
        changed = true;
        break;
      }
      const PrintPreset& known = it->second.get();
      if (known.updated_at != preset.updated_at || known.name != preset.name) {
        log::debug(kStateTarget, "🔄 [PRESET REFRESH] Preset '{}' changed: (Updated: {} -> {})", preset.name,
                   known.updated_at, preset.updated_at);
        changed = true;
        break;
      }
    }
  }
  if (!changed) {
    log::debug(kStateTarget, "🔄 [PRESET REFRESH] No changes detected, skipping update");
    log::debug(kStateTarget, "🔄 [PRESET REFRESH] Preset list refresh completed - no changes");
  } else {
    log::debug(kStateTarget, "🔄 [PRESET REFRESH] Data changed, updating presets entity with {} presets",
               presets.size());
    std::set<std::string> incoming;
    std::vector<std::pair<std::string, Model<PrintPreset>>> added;
    for (const auto& preset : presets) {
      incoming.insert(preset.name);
      if (auto it = map.find(preset.name); it != map.end()) {
        Model<PrintPreset> model = it->second;
        put(model, preset);
        log::debug(kStateTarget, "🔄 [PRESET REFRESH] Updated existing preset: '{}'", preset.name);
      } else {
        added.emplace_back(preset.name, Model<PrintPreset>(preset));
        log::debug(kStateTarget, "🔄 [PRESET REFRESH] Added new preset: '{}'", preset.name);
      }
    }
    log::debug(kStateTarget, "🔄 [PRESET REFRESH] Before update: {} presets in entity", map.size());
    std::vector<std::string> removed;
    for (const auto& [name, model] : map)
      if (!incoming.contains(name)) removed.push_back(name);
    auto apply = [&](PresetMap& m) {
      for (auto& [name, model] : added) m.insert_or_assign(name, std::move(model));
      for (const auto& name : removed) {
        log::debug(kStateTarget, "🔄 [PRESET REFRESH] Removed preset: '{}'", name);
        m.erase(name);
      }
    };
    if (!added.empty() || !removed.empty()) {
      dirty_ = true;
      preset_map.update(apply);
    }
    log::debug(kStateTarget, "🔄 [PRESET REFRESH] After update: {} presets in entity", preset_map->size());
    log::debug(kStateTarget, "🔄 [PRESET REFRESH] Updating preset names entity");
    std::vector<std::string> names;
    names.reserve(presets.size());
    for (const auto& preset : presets) names.push_back(preset.name);
    put(preset_names, std::move(names));
    log::debug(kStateTarget, "🔄 [PRESET REFRESH] Preset list refresh completed with changes");
  }
  // The first preset marked default, as at start-up.
  auto def = std::find_if(presets.begin(), presets.end(), [](const PrintPreset& p) { return p.is_default; });
  // Without any default-marked preset, the previous default name stays, even if that preset is
  // gone.
  if (def != presets.end()) {
    default_preset_name = def->name;
    log::trace(kStateTarget, "[Updated default preset to: {}", def->name);
  }
  // The header is rebuilt even when no change was detected, since the selection or printers may
  // differ.
  update_header_data();
}

void AppState::tick() {
  process_refresh_events();
  auto now = clock->steady_now();
  if (now - last_refresh >= TASK_REFRESH_INTERVAL) refresh_tasks();
  if (now > last_printer_refresh && now - last_printer_refresh >= PRINTER_REFRESH_INTERVAL) refresh_printers();
}

// --- selection and header ---

void AppState::update_header_data() {
  // Presets are reread from the database on every call, so default_preset_entity follows the
  // stored rows even when preset_map was not rebuilt. A failed read leaves no default preset.
  Batch batch(*this);
  std::vector<PrintPreset> presets;
  if (auto listed = database::get_presets(deps_.db)) presets = std::move(*listed);
  auto def = std::find_if(presets.begin(), presets.end(),
                          [&](const PrintPreset& p) { return p.name == default_preset_name; });
  // A default name that matches no stored preset gives no default preset.
  put(default_preset_entity, def != presets.end() ? std::optional<PrintPreset>(*def) : std::nullopt);

  const PrinterMap& printers = printer_map.get();
  const PresetMap& presets_by_name = preset_map.get();
  // A preset's header carries its printer only when that name is in printer_map; otherwise the
  // printer model is empty.
  auto preset_header = [&](const Model<PrintPreset>& preset) {
    std::optional<Printer> printer;
    if (preset->printer)
      if (auto it = printers.find(*preset->printer); it != printers.end()) printer = it->second.get();
    return HeaderData::for_preset(preset, Model<std::optional<Printer>>(std::move(printer)));
  };
  HeaderData header;
  // TaskStatus focus shows the default preset, while Printer and Preset focus show the selection.
  // An empty or unknown selection leaves a default-constructed header.
  switch (focus_group) {
    case FocusGroup::TaskStatus:
      if (auto it = presets_by_name.find(default_preset_name); it != presets_by_name.end())
        header = preset_header(it->second);
      break;
    case FocusGroup::Printer:
      if (!selected_printer.empty())
        if (auto it = printers.find(selected_printer); it != printers.end())
          header = HeaderData::for_printer(it->second);
      break;
    case FocusGroup::Preset:
      if (!selected_preset.empty())
        if (auto it = presets_by_name.find(selected_preset); it != presets_by_name.end())
          header = preset_header(it->second);
      break;
  }
  // An unchanged header keeps its models, so views bound to it are not reset every second.
  if (!header.same_as(header_data.get())) {
    header_data.set(std::move(header));
    dirty_ = true;
  }
  log::trace(kStateTarget, "Updated header data based on focus group: {}", to_string(focus_group));
}

void AppState::set_sidebar_selection(FocusGroup focus, std::string value) {
  Batch batch(*this);
  auto value_of = [this](FocusGroup group) -> std::string {
    switch (group) {
      case FocusGroup::TaskStatus: return std::string(to_string(status_filter));
      case FocusGroup::Printer: return selected_printer;
      case FocusGroup::Preset: return selected_preset;
    }
    return {};
  };
  // Marked dirty up front, so observers hear of the new selection even when the header stays the
  // same.
  dirty_ = true;
  std::string previous = fmt::format("{}:{}", to_string(focus_group), value_of(focus_group));
  focus_group = focus;
  switch (focus) {
    case FocusGroup::Preset: selected_preset = std::move(value); break;
    case FocusGroup::Printer: selected_printer = std::move(value); break;
    // For TaskStatus the text is parsed, and the log below shows the parsed filter, not the raw
    // text.
    case FocusGroup::TaskStatus: status_filter = task_status_filter_from_text(value); break;
  }
  std::string stored = value_of(focus);
  {
    log::Span span{"", {{"previous", previous}}};
    log::debug(kStateTarget, "selected: {}:{}", to_string(focus), stored);
  }
  // Resetting last_refresh keeps tick's timed reload from running soon after the reload requested
  // below.
  last_refresh = clock->steady_now();
  log::debug(kStateTarget, "Updated last refresh time to now");
  // Counted so run_refresh_reloads can skip the status counts when only selections asked for the
  // reload.
  ++selection_refreshes;
  send_refresh_event(RefreshEvent::Tasks);
  // The header follows the selection at once; the task list waits for the queued Tasks event.
  update_header_data();
  log::debug(kStateTarget, "Updated sidebar selection: {}:{}", to_string(focus), stored);
}

// Saves one header input into the preset shown in the header. With no preset shown it succeeds
// without saving. Only "copies", "paper_size" and "printer" are accepted; anything else returns an
// error and saves nothing.
Result<> AppState::save_preset_attribute(std::string_view attribute) {
  log::debug(kStateTarget, "[PRESET SAVE] Saving attribute '{}' to current preset", attribute);
  const HeaderData& header = header_data.get();
  if (!header.is_preset()) {
    log::debug(kStateTarget, "[PRESET SAVE] No preset found in header data, skipping save");
    return {};
  }
  PrintPreset preset = header.preset->get();
  log::debug(kStateTarget, "[PRESET SAVE] Found preset from header data: '{}'", preset.name);
  if (attribute == "copies") {
    // The header's input lets any signed number through; a count below 1 prints one copy.
    if (current_copies < 1) current_copies = 1;
    // Example: current_copies -3 is first raised to 1, which also changes the value the header
    // keeps, and 1 is then stored.
    preset.options.copies = static_cast<std::uint32_t>(current_copies);
    log::debug(kStateTarget, "[PRESET SAVE] Updated copies to: {}", preset.options.copies);
  } else if (attribute == "paper_size") {
    preset.options.media_size = current_paper_size;
    log::debug(kStateTarget, "[PRESET SAVE] Updated paper_size to: {}", preset.options.media_size);
  } else if (attribute == "printer") {
    preset.printer = current_printer;
    log::debug(kStateTarget, "[PRESET SAVE] Updated printer to: {}", debug_optional(preset.printer));
  } else {
    std::string text = fmt::format("Unsupported attribute: {}", attribute);
    log::error(kStateTarget, "[PRESET SAVE] {}", text);
    return fail(std::move(text));
  }
  // On a database error the preset is left as it was and no refresh event is sent.
  if (auto saved = database::save_preset(deps_.db, preset); !saved) {
    log::error(kStateTarget, "[PRESET SAVE] Failed to save preset '{}': {}", preset.name, saved.error().message);
    return failf("Failed to save preset '{}': {}", preset.name, saved.error().message);
  }
  log::debug(kStateTarget, "[PRESET SAVE] Successfully saved preset attribute '{}' for preset '{}'", attribute,
             preset.name);
  // The maps catch up through the refresh channel on the next pass rather than directly here.
  send_refresh_event(RefreshEvent::Presets);
  log::debug(kStateTarget, "[PRESET SAVE] Preset refresh event sent");
  return {};
}

// --- observers ---

void AppState::on_printers_changed() const {
  // Only logs the current printers; it changes no state.
  const PrinterMap& map = printer_map.get();
  log::debug(kStateTarget, "[PRINTER OBSERVER] Printer list changed, now has {} printers", map.size());
  std::string names = "[";
  for (const auto& [key, model] : map) {
    const Printer& p = model.get();
    log::debug(kStateTarget, "[PRINTER OBSERVER] [{}] {} (ID: {}, State: {}, Shared: {})", key, p.name, p.id, p.state,
               p.shared);
    // More than one character means a name already follows the "[", so a separator is due.
    if (names.size() > 1) names += ", ";
    debug_quoted(key, names);
  }
  names += "]";
  log::debug(kStateTarget, "[PRINTER OBSERVER] Current printer names: {}", names);
}

// Only logs the presets and the first default-marked one found in map order.
void AppState::on_presets_changed() const {
  const PresetMap& map = preset_map.get();
  log::debug(kStateTarget, "[PRESET OBSERVER] *** PRESET LIST CHANGED *** now has {} presets", map.size());
  const PrintPreset* first_default = nullptr;
  std::string first_key;
  for (const auto& [key, model] : map) {
    const PrintPreset& p = model.get();
    log::debug(kStateTarget, "[PRESET OBSERVER] [{}] '{}' (ID: {}, Default: {}, Shared: {}, Printer: {}, Updated: {})",
               key, p.name, p.id, p.is_default, p.shared, debug_optional(p.printer), p.updated_at);
    if (p.is_default && !first_default) {
      first_default = &p;
      first_key = key;
    }
  }
  if (first_default)
    log::debug(kStateTarget, "[PRESET OBSERVER] Default preset: '{}' with {} copies, {} paper size", first_key,
               first_default->options.copies, first_default->options.media_size);
}

}  // namespace zembrit::ui
