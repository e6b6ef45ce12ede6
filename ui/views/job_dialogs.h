#pragma once
// The row menu's actions that show or change one stored job: its details and its print options
// (dialogs that only show), a copy of it, its deletion (after a confirmation) and its move to
// another printer. Each reads the job from the catalogue by id, so what it shows is what is stored;
// the panel's rows and counts follow at once (ContentPanel::job_changed).

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "types/print_preset.h"
#include "ui/state/window_deps.h"

class QDialog;
class QWidget;

namespace zembrit::ui {

class ContentPanel;

// "job-details": name, printer, preset, source, status (with its error), pages, copies, options,
// times. Window-modal, opened without blocking; deleted when closed.
QDialog* show_job_details(ContentPanel* panel, std::int64_t id);
// "job-properties": the job's print options.
QDialog* show_job_properties(ContentPanel* panel, std::int64_t id);
// A new job of the same document, printer, preset and options, kept "pending" (Print Now prints it).
void duplicate_job(ContentPanel* panel, std::int64_t id);
// "job-delete-confirm" ("Delete" / "Cancel"); a job that prints or waits on the print queue is not
// deleted (the panel says why: cancel a queued one first).
QDialog* delete_job(ContentPanel* panel, std::int64_t id);
// "job-printer-dialog" with "job-printer-select" and "Move"; only for a job that is kept or failed.
QDialog* change_job_printer(ContentPanel* panel, std::int64_t id);

// The header's "Advanced Options" for the preset behind the header ("advanced-options-dialog"):
// "advanced-collate", "advanced-color", "advanced-duplex" (check boxes), "advanced-orientation",
// "advanced-quality" (dropdowns) and "accept" (Save), which writes them into the preset.
QDialog* show_advanced_options(ContentPanel* panel, const PrintPreset& preset);

// The stores behind them, for tests: a copy's new id; the deletion (with its document when no other
// job uses it); the move. Each fails with a text for the user.
Result<std::int64_t> store_duplicate(const JobSubmission& deps, std::int64_t id);
Result<> remove_job(const JobSubmission& deps, std::int64_t id);
Result<> move_job(const JobSubmission& deps, std::int64_t id, const std::string& printer);

}  // namespace zembrit::ui
