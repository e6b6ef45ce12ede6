#pragma once
// The small records of the UI state: refresh requests, the sidebar's focus and status filter,
// the header data, one listed job, the job counts and the cloud print state.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/print_job.h"
#include "types/print_preset.h"
#include "types/printer.h"
#include "ui/state/model.h"

namespace zembrit::ui {

// What the UI must reload.
enum class RefreshEvent : std::uint8_t {
  Printers = 0,
  Presets = 1,
  Tasks = 2,
  CloudPrintAvailable = 3,
  CloudPrintUnavailable = 4,
  CloudPrintNotReceiving = 5,     // connected, but the channel's subscription is not confirmed
  CloudPrintSignInRequired = 6,   // the server signed the user out
};
inline constexpr std::size_t REFRESH_CHANNEL_CAPACITY = 100;
std::string_view to_string(RefreshEvent event);  // the variant name

// The sidebar group that holds the focus.
enum class FocusGroup : std::uint8_t { TaskStatus = 0, Printer = 1, Preset = 2 };
std::string_view to_string(FocusGroup group);

// The sidebar's status filter while the focus is on the job statuses.
enum class TaskStatusFilter : std::uint8_t { All = 0, Pending = 1, Queued = 2, Failed = 3, Completed = 4 };
std::string_view to_string(TaskStatusFilter filter);
// "Pending", "Queued", "Failed", "Completed" (exact); anything else is All.
TaskStatusFilter task_status_filter_from_text(std::string_view text);
// The stored status word the filter selects ("pending", ...); none for All.
std::optional<std::string> status_word(TaskStatusFilter filter);

// What the print task panel's header shows: a preset (its model from the preset map, and a new
// model with a copy of its printer), a printer (its model from the printer map), or nothing.
struct HeaderData {
  enum class Kind : std::uint8_t { Empty, Preset, Printer };
  Kind kind = Kind::Empty;
  std::optional<Model<PrintPreset>> preset;             // Preset
  std::optional<Model<std::optional<Printer>>> preset_printer;  // Preset
  std::optional<Model<Printer>> printer;                // Printer

  static HeaderData empty() { return {}; }
  static HeaderData for_preset(Model<PrintPreset> preset, Model<std::optional<Printer>> printer) {
    return {Kind::Preset, std::move(preset), std::move(printer), std::nullopt};
  }
  static HeaderData for_printer(Model<Printer> printer) {
    return {Kind::Printer, std::nullopt, std::nullopt, std::move(printer)};
  }
  // The same models (and an equal copy of the preset's printer): nothing a view shows differs.
  bool same_as(const HeaderData& other) const;
  bool is_empty() const { return kind == Kind::Empty; }
  bool is_preset() const { return kind == Kind::Preset; }
  bool is_printer() const { return kind == Kind::Printer; }
};

// One job as the task table lists it.
struct PrintTask {
  std::int64_t id = 0;
  std::string name;
  std::string printer;
  std::optional<std::string> preset;
  std::string status;  // as stored
  std::int64_t pages = 0;
  double size = 0;  // megabytes as shown: pages * 0.1
  std::string created_at;
  std::optional<std::string> error;  // why it failed (or was canceled), as stored

  static PrintTask from_job(PrintJob job);
  bool operator==(const PrintTask&) const = default;
};

// Job counts over the whole print_jobs table (statuses compared lower-cased); failed jobs and
// other statuses count only towards total.
struct PrintJobStats {
  std::int64_t total = 0;
  std::int64_t pending = 0;
  std::int64_t queued = 0;
  std::int64_t completed = 0;
  bool operator==(const PrintJobStats&) const = default;
};

// The cloud connection as the window shows it; never returns to None.
enum class CloudPrintState : std::uint8_t { None = 0, Available = 1, Unavailable = 2, NotReceiving = 3, SignInRequired = 4 };
std::string_view to_string(CloudPrintState state);
std::string_view element_id(CloudPrintState state);  // "cloud-print-none", ...
std::string_view label(CloudPrintState state);       // "Cloud Print: Not configured", ...

using PrinterMap = std::map<std::string, Model<Printer>>;
using PresetMap = std::map<std::string, Model<PrintPreset>>;

// The paper size choices of the header and the print dialog.
std::vector<std::string> paper_sizes();

}  // namespace zembrit::ui
