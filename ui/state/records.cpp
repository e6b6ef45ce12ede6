/*
 * Turns the state module's enums into the names, element ids and labels used in logs and views,
 * and reads a task filter back from text. It also compares header data and builds task rows from
 * print jobs. Each switch names every enumerator, and the value after it ("?", All or nullopt) is
 * reached only by a value outside the enum.
 */
#include "ui/state/records.h"

namespace zembrit::ui {

std::string_view to_string(RefreshEvent event) {
  switch (event) {
    case RefreshEvent::Printers: return "Printers";
    case RefreshEvent::Presets: return "Presets";
    case RefreshEvent::Tasks: return "Tasks";
    case RefreshEvent::CloudPrintAvailable: return "CloudPrintAvailable";
    case RefreshEvent::CloudPrintUnavailable: return "CloudPrintUnavailable";
    case RefreshEvent::CloudPrintNotReceiving: return "CloudPrintNotReceiving";
    case RefreshEvent::CloudPrintSignInRequired: return "CloudPrintSignInRequired";
  }
  return "?";
}

std::string_view to_string(FocusGroup group) {
  switch (group) {
    case FocusGroup::TaskStatus: return "TaskStatus";
    case FocusGroup::Printer: return "Printer";
    case FocusGroup::Preset: return "Preset";
  }
  return "?";
}

std::string_view to_string(TaskStatusFilter filter) {
  switch (filter) {
    case TaskStatusFilter::All: return "All";
    case TaskStatusFilter::Pending: return "Pending";
    case TaskStatusFilter::Queued: return "Queued";
    case TaskStatusFilter::Failed: return "Failed";
    case TaskStatusFilter::Completed: return "Completed";
  }
  return "?";
}

// Exact, case-sensitive match on the names to_string gives. Any other text gives All, for example
// "pending", "" or "All" itself, so to_string of any filter reads back as the same filter.
TaskStatusFilter task_status_filter_from_text(std::string_view text) {
  if (text == "Pending") return TaskStatusFilter::Pending;
  if (text == "Queued") return TaskStatusFilter::Queued;
  if (text == "Failed") return TaskStatusFilter::Failed;
  if (text == "Completed") return TaskStatusFilter::Completed;
  return TaskStatusFilter::All;
}

// All has no word and gives nullopt. Every other filter gives its to_string name in lower case,
// for example Failed gives "failed".
std::optional<std::string> status_word(TaskStatusFilter filter) {
  switch (filter) {
    case TaskStatusFilter::All: return std::nullopt;
    case TaskStatusFilter::Pending: return "pending";
    case TaskStatusFilter::Queued: return "queued";
    case TaskStatusFilter::Failed: return "failed";
    case TaskStatusFilter::Completed: return "completed";
  }
  return std::nullopt;
}

// Headers of different kinds are never the same. A printer header compares model identity through
// same(), not equal values. A preset header needs the same preset model and an equal current value
// in preset_printer, which may be two different models.
bool HeaderData::same_as(const HeaderData& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::Empty: return true;
    case Kind::Printer: return printer->same(*other.printer);
    case Kind::Preset: return preset->same(*other.preset) && preset_printer->get() == other.preset_printer->get();
  }
  return false;
}

// The job is taken by value, so its strings are moved out rather than copied. size is derived from
// the page count, for example 25 pages gives 2.5.
PrintTask PrintTask::from_job(PrintJob job) {
  PrintTask task;
  task.id = job.id;
  task.name = std::move(job.name);
  task.printer = std::move(job.printer_name);
  task.preset = std::move(job.preset_name);
  task.status = std::move(job.status);
  task.pages = job.pages;
  task.size = static_cast<double>(job.pages) * 0.1;
  task.created_at = std::move(job.created_at);
  task.error = std::move(job.error);
  return task;
}

std::string_view to_string(CloudPrintState state) {
  switch (state) {
    case CloudPrintState::None: return "None";
    case CloudPrintState::Available: return "Available";
    case CloudPrintState::Unavailable: return "Unavailable";
    case CloudPrintState::NotReceiving: return "NotReceiving";
    case CloudPrintState::SignInRequired: return "SignInRequired";
  }
  return "?";
}

std::string_view element_id(CloudPrintState state) {
  switch (state) {
    case CloudPrintState::None: return "cloud-print-none";
    case CloudPrintState::Available: return "cloud-print-available";
    case CloudPrintState::Unavailable: return "cloud-print-unavailable";
    case CloudPrintState::NotReceiving: return "cloud-print-not-receiving";
    case CloudPrintState::SignInRequired: return "cloud-print-sign-in-required";
  }
  return "?";
}

// The text shown to the user for each state, while element_id gives the id of the matching
// element.
std::string_view label(CloudPrintState state) {
  switch (state) {
    case CloudPrintState::None: return "Cloud Print: Not configured";
    case CloudPrintState::Available: return "Cloud Print: Connected";
    case CloudPrintState::Unavailable: return "Cloud Print: Disconnected";
    case CloudPrintState::NotReceiving: return "Cloud Print: Connected, not receiving print jobs";
    case CloudPrintState::SignInRequired: return "Cloud Print: Signed out, please sign in again";
  }
  return "?";
}

// A new vector on each call, with the same six names in the same order.
std::vector<std::string> paper_sizes() {
  return {"A4", "A5", "Letter", "Legal", "Envelope", "Custom.4x6"};
}

}  // namespace zembrit::ui
