// Diagnostic texts of the engine events: Family(Variant(payload, ...)).

#include "types/events.h"

#include <fmt/format.h>

#include "base/overloaded.h"
#include "types/debug.h"

namespace zembrit {
namespace {

// Variant name alone, or Variant(a, b).
class Tuple {
 public:
  // Writes the variant name at once, then appends payload fields as they come. The closing
  // parenthesis comes only from the destructor. A temporary such as Tuple(out,
  // "Added").record(...) therefore closes at the end of that full expression, and a named Tuple t
  // closes when its lambda body ends.
  Tuple(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  // With no field written, open_ stays false and the name stands alone, e.g. "AllJobsUpdated" with
  // no parentheses.
  ~Tuple() {
    if (open_) out_ += ')';
  }
  // The first field opens the list with "(" and each later one adds ", ", so two text fields give
  // StatusChanged("a", "b").
  std::string& next() {
    out_ += open_ ? ", " : "(";
    open_ = true;
    return out_;
  }
  // Strings go through debug_quoted, so they show in quotes, e.g. "queued".
  void text(std::string_view value) { debug_quoted(value, next()); }
  void integer(std::int64_t value) { fmt::format_to(std::back_inserter(next()), "{}", value); }
  void boolean(bool value) { next() += value ? "true" : "false"; }
  // Accepts any value with a fmt_debug overload, including a whole event family. This is how
  // AppEvent nests texts such as Printer(Added(...)).
  template <class R>
  void record(const R& value) {
    fmt_debug(value, next());
  }

 private:
  std::string& out_;
  bool open_ = false;
};


}  // namespace

// One lambda per alternative. A payload type added to the variant without a matching lambda here
// makes std::visit fail to compile.
void fmt_debug(const PrinterEvent& event, std::string& out) {
  std::visit(Overloaded{
                 [&](const PrinterEvent::Added& e) { Tuple(out, "Added").record(e.printer); },
                 [&](const PrinterEvent::Removed& e) { Tuple(out, "Removed").text(e.name); },
                 [&](const PrinterEvent::Updated& e) { Tuple(out, "Updated").record(e.printer); },
                 [&](const PrinterEvent::StatusChanged& e) {
                   // Fields print in call order: the printer name, then the status.
                   Tuple t(out, "StatusChanged");
                   t.text(e.name);
                   t.text(e.status);
                 },
                 [&](const PrinterEvent::Selected& e) { Tuple(out, "Selected").text(e.name); },
             },
             event.value);
}

void fmt_debug(const PresetEvent& event, std::string& out) {
  std::visit(Overloaded{
                 [&](const PresetEvent::Added& e) { Tuple(out, "Added").record(e.preset); },
                 [&](const PresetEvent::Removed& e) { Tuple(out, "Removed").text(e.name); },
                 [&](const PresetEvent::Updated& e) { Tuple(out, "Updated").record(e.preset); },
                 [&](const PresetEvent::SetDefault& e) { Tuple(out, "SetDefault").text(e.name); },
                 [&](const PresetEvent::Selected& e) { Tuple(out, "Selected").text(e.name); },
             },
             event.value);
}

void fmt_debug(const PrintJobEvent& event, std::string& out) {
  std::visit(Overloaded{
                 [&](const PrintJobEvent::Created& e) { Tuple(out, "Created").record(e.job); },
                 [&](const PrintJobEvent::StatusChanged& e) {
                   Tuple t(out, "StatusChanged");
                   t.integer(e.job_id);
                   t.text(e.status);
                 },
                 [&](const PrintJobEvent::Completed& e) { Tuple(out, "Completed").integer(e.job_id); },
                 [&](const PrintJobEvent::Failed& e) {
                   Tuple t(out, "Failed");
                   t.integer(e.job_id);
                   t.text(e.error);
                 },
                 [&](const PrintJobEvent::Canceled& e) { Tuple(out, "Canceled").integer(e.job_id); },
                 [&](const PrintJobEvent::AllJobsUpdated&) { Tuple(out, "AllJobsUpdated"); },
             },
             event.value);
}

void fmt_debug(const CloudPrintEvent& event, std::string& out) {
  std::visit(Overloaded{
                 [&](const CloudPrintEvent::Established& e) { Tuple(out, "Established").text(e.text); },
                 [&](const CloudPrintEvent::Disconnected& e) { Tuple(out, "Disconnected").text(e.reason); },
                 [&](const CloudPrintEvent::Reconnected& e) { Tuple(out, "Reconnected").text(e.text); },
             },
             event.value);
}

void fmt_debug(const SystemEvent& event, std::string& out) {
  std::visit(Overloaded{
                 [&](const SystemEvent::NetworkStatusChanged& e) { Tuple(out, "NetworkStatusChanged").boolean(e.online); },
                 [&](const SystemEvent::PreferencesLoaded& e) { Tuple(out, "PreferencesLoaded").record(e.preferences); },
                 [&](const SystemEvent::PreferencesUpdated& e) { Tuple(out, "PreferencesUpdated").record(e.preferences); },
                 [&](const SystemEvent::JobHandlingModeChanged&) { Tuple(out, "JobHandlingModeChanged"); },
                 [&](const SystemEvent::StorageSpaceLow&) { Tuple(out, "StorageSpaceLow"); },
                 [&](const SystemEvent::Error& e) { Tuple(out, "Error").text(e.message); },
                 [&](const SystemEvent::Shutdown&) { Tuple(out, "Shutdown"); },
             },
             event.value);
}

// The family name wraps the inner text, e.g. PrintJob(Completed(12)).
void fmt_debug(const AppEvent& event, std::string& out) {
  std::visit(Overloaded{
                 [&](const PrinterEvent& e) { Tuple(out, "Printer").record(e); },
                 [&](const PresetEvent& e) { Tuple(out, "Preset").record(e); },
                 [&](const PrintJobEvent& e) { Tuple(out, "PrintJob").record(e); },
                 [&](const CloudPrintEvent& e) { Tuple(out, "CloudPrint").record(e); },
                 [&](const SystemEvent& e) { Tuple(out, "System").record(e); },
             },
             event.value);
}

}  // namespace zembrit
