/*
 * Implements the row menu's job actions and the header's advanced-options dialog. Each action
 * first reloads the job by id through stored_job. It then either opens a window-modal dialog built
 * by lines_dialog or question_dialog, or runs a store function (store_duplicate, remove_job,
 * move_job) on the JobSubmission dependencies. report turns that function's Result into the
 * panel's notice and always asks the panel to reread its jobs. Confirmation callbacks run later,
 * so they hold the panel through a QPointer and check AppState::try_global before touching
 * anything.
 */
#include "views/job_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QStringList>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include <fmt/format.h>

#include "database/database.h"
#include "executor/job_control.h"
#include "log/log.h"
#include "types/blob_store.h"
#include "types/events.h"
#include "types/job_status.h"
#include "ui/state/app_state.h"
#include "views/content_panel.h"
#include "views/log_target.h"

namespace zembrit::ui {
namespace {

// Converts using the view's explicit length, so the view needs no terminating null byte.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

std::string yes_no(bool on) { return on ? "Yes" : "No"; }

// Tells a failed read (its error is passed on unchanged) from a read that found no row (turned
// into a user-facing message naming the id), so each caller checks one Result.
Result<PrintJob> stored_job(const database::Database& db, std::int64_t id) {
  auto job = database::get_print_job(db, id);
  if (!job) return std::unexpected(job.error());
  if (!*job) return failf("The job {} is no longer in the catalogue", id);
  return std::move(**job);
}

// Eight label/value pairs in a fixed order, shared by the properties dialog (all of them) and the
// details dialog (all but Copies, which it shows on its own line); a scale of 100 becomes "100%".
std::vector<std::pair<std::string, std::string>> option_lines(const PrintOptions& o) {
  return {{"Copies", std::to_string(o.copies)},       {"Paper Size", o.media_size},
          {"Color", yes_no(o.color)},                 {"Duplex", yes_no(o.duplex)},
          {"Collate", yes_no(o.collate)},             {"Orientation", o.orientation},
          {"Quality", o.quality},                     {"Scale", fmt::format("{}%", o.scale)}};
}

// A dialog modal to `parent`'s window, deleted when closed.
QDialog* modal_dialog(QWidget* parent, const char* id, const QString& title) {
  // Parented to the top-level window rather than the panel, so window modality blocks the whole
  // window; with no parent the dialog is a top-level window of its own.
  auto* dialog = new QDialog(parent ? parent->window() : nullptr);
  dialog->setObjectName(id);
  dialog->setWindowTitle(title);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  return dialog;
}

// A window-modal dialog of label/value lines and a "Close" button, deleted when closed.
QDialog* lines_dialog(QWidget* parent, const char* id, const QString& title,
                      const std::vector<std::pair<std::string, std::string>>& lines) {
  auto* dialog = modal_dialog(parent, id, title);
  auto* layout = new QVBoxLayout(dialog);
  auto* form = new QFormLayout;
  // Each value label is named "detail-" plus its label, for example "detail-Paper Size", so tests
  // can find it; the text is selectable so it can be copied.
  for (const auto& [label, value] : lines) {
    auto* text = new QLabel(qs(value));
    text->setObjectName(qs("detail-" + label));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(qs(label + ":"), text);
  }
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  // The Close button has the reject role, so rejected closes the dialog, and WA_DeleteOnClose then
  // deletes it.
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
  layout->addWidget(buttons);
  // open() shows the dialog and returns at once, so the caller gets the pointer while the dialog
  // is still on screen.
  dialog->open();
  return dialog;
}

// A question with an accepting button and "Cancel"; `on_accept` runs when the button is pressed.
QDialog* question_dialog(QWidget* parent, const char* id, const QString& title, const QString& text,
                         const QString& accept, std::function<void()> on_accept, QWidget* extra = nullptr) {
  auto* dialog = modal_dialog(parent, id, title);
  auto* layout = new QVBoxLayout(dialog);
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  layout->addWidget(label);
  // The optional extra widget goes between the question and the buttons; adding it to the layout
  // reparents it, and the dialog owns it from then on.
  if (extra) layout->addWidget(extra);
  auto* buttons = new QDialogButtonBox;
  QPushButton* yes = buttons->addButton(accept, QDialogButtonBox::AcceptRole);
  yes->setObjectName("accept");
  buttons->addButton(QDialogButtonBox::Cancel);
  // The dialog is the connection's context, so the callback cannot run after the dialog is
  // deleted; on_accept runs before the close, while the child widgets it may read still exist.
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [dialog, on_accept = std::move(on_accept)] {
    on_accept();
    dialog->close();
  });
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::close);
  layout->addWidget(buttons);
  dialog->open();
  return dialog;
}

// A failure is logged and shown as "Failed to <what>: <message>"; a success clears any earlier
// notice.
void report(ContentPanel* panel, const Result<>& done, std::string_view what) {
  if (!done) {
    log::error(kContentPanelTarget, "Failed to {}: {}", what, done.error().message);
    panel->show_job_notice(fmt::format("Failed to {}: {}", what, done.error().message));
  } else {
    panel->show_job_notice("");
  }
  // Runs on success and failure alike, so the panel's rows always match whatever the store did.
  panel->job_changed();
}

}  // namespace

QDialog* show_job_details(ContentPanel* panel, std::int64_t id) {
  auto job = stored_job(AppState::global().db(), id);
  if (!job) {
    report(panel, std::unexpected(job.error()), "open the job's details");
    return nullptr;
  }
  std::string status = job->status;
  // A job with an error shows both, for example status "failed" with error "Out of paper" becomes
  // "failed: Out of paper".
  if (job->error) status += ": " + *job->error;
  std::string options;
  // Joins every pair but Copies into one line, for example "Paper Size A4, Color Yes, Duplex No,
  // ...", adding the separator only after the first entry.
  for (const auto& [label, value] : option_lines(job->options)) {
    if (label == "Copies") continue;
    options += (options.empty() ? "" : ", ") + label + " " + value;
  }
  return lines_dialog(panel, "job-details", "Job Details",
                      {{"Name", job->name},
                       {"Printer", job->printer_name},
                       {"Preset", job->preset_name.value_or("None")},
                       {"Source", job->via.value_or("unknown")},
                       {"Status", status},
                       {"Pages", std::to_string(job->pages)},
                       {"Copies", std::to_string(job->options.copies)},
                       {"Options", options},
                       {"Created", job->created_at},
                       {"Updated", job->updated_at}});
}

QDialog* show_job_properties(ContentPanel* panel, std::int64_t id) {
  auto job = stored_job(AppState::global().db(), id);
  if (!job) {
    report(panel, std::unexpected(job.error()), "open the job's properties");
    return nullptr;
  }
  return lines_dialog(panel, "job-properties", qs("Properties of " + job->name), option_lines(job->options));
}

Result<std::int64_t> store_duplicate(const JobSubmission& deps, std::int64_t id) {
  // The copy keeps the stored document, printer, preset and options; its identity, status, error,
  // cloud id, origin and timestamps are reset so the save inserts a new row.
  PrintJob copy = ZEMBRIT_TRY(stored_job(deps.db, id));
  copy.id = 0;
  copy.status = std::string(job_status::kPending);
  copy.error.reset();
  copy.cloud_job_id.reset();
  copy.via = std::string(job_origin::kUi);
  copy.created_at.clear();
  copy.updated_at.clear();
  copy.new_record = true;
  if (auto saved = database::save_print_job(deps.db, copy); !saved)
    return std::unexpected(saved.error().context("Failed to save print job: "));
  // The Created event carries the copy as it stands after the save, and the id logged and returned
  // is also read from it after the save.
  deps.events.send(AppEvent(PrintJobEvent(PrintJobEvent::Created{copy})));
  log::info(kContentPanelTarget, "Duplicated print job {} as {}", id, copy.id);
  return copy.id;
}

void duplicate_job(ContentPanel* panel, std::int64_t id) {
  auto copy = store_duplicate(AppState::global().job_submission(), id);
  report(panel, copy ? Result<>{} : Result<>(std::unexpected(copy.error())), "duplicate the job");
}

Result<> remove_job(const JobSubmission& deps, std::int64_t id) {
  const PrintJob job = ZEMBRIT_TRY(stored_job(deps.db, id));
  // Refuses a printing or queued job with a message naming it, before anything is deleted.
  if (job.status == job_status::kProcessing) return failf("\"{}\" is printing; it can be deleted once it has ended", job.name);
  // A queued job is on the print queue: its row tells the job loop that it was canceled.
  if (job.status == job_status::kQueued)
    return failf("\"{}\" is waiting on the print queue; cancel it first, then delete it", job.name);
  // Starts as shared, so if the count query yields no row the document file is kept.
  bool document_shared = true;
  {
    // The delete and the count run under one database lock, so no other write falls between them.
    auto db = deps.db.lock();
    // The status condition is checked again in SQL: a job that became queued or started printing
    // after the read above is left in place, and removed is then 0.
    const int removed = ZEMBRIT_TRY(db->execute("DELETE FROM print_jobs WHERE id = ? AND status NOT IN (?, ?)", id,
                                                job_status::kProcessing, job_status::kQueued));
    if (removed == 0) return failf("\"{}\" could not be deleted: it was queued or started printing", job.name);
    // Counts the rows still naming the same document path; the deleted row no longer counts, so 0
    // means this job was its last user.
    auto users = ZEMBRIT_TRY(db->prepare("SELECT COUNT(*) FROM print_jobs WHERE document_url = ?1"));
    ZEMBRIT_TRY(users.bind(1, job.document.path));
    if (ZEMBRIT_TRY(users.step())) document_shared = ZEMBRIT_TRY(users.row().int64(0)) > 0;
  }
  // The stored document goes with its last job; a blob name is a plain file name in the blob folder.
  if (!document_shared && document::is_plain_file_name(job.document.path)) {
    // A failed file removal only logs a warning: the row is already gone and the deletion still
    // counts as done.
    std::error_code ec;
    std::filesystem::remove(deps.blobs_dir / job.document.path, ec);
    if (ec) log::warn(kContentPanelTarget, "Failed to remove the document of print job {}: {}", id, ec.message());
  }
  log::info(kContentPanelTarget, "Deleted print job {}", id);
  return {};
}

QDialog* delete_job(ContentPanel* panel, std::int64_t id) {
  auto job = stored_job(AppState::global().db(), id);
  if (!job) {
    report(panel, std::unexpected(job.error()), "delete the job");
    return nullptr;
  }
  // Refuses early with a panel notice instead of asking for confirmation, in the same words as
  // remove_job's failures.
  if (job->status == job_status::kProcessing || job->status == job_status::kQueued) {
    panel->show_job_notice(job->status == job_status::kProcessing
                               ? fmt::format("\"{}\" is printing; it can be deleted once it has ended.", job->name)
                               : fmt::format("\"{}\" is waiting on the print queue; cancel it first, then delete it.",
                                             job->name));
    return nullptr;
  }
  // The callback runs only when the question is answered; by then the QPointer is null if the
  // panel was deleted, and try_global is empty if the application state is gone.
  QPointer<ContentPanel> weak(panel);
  return question_dialog(panel, "job-delete-confirm", "Delete Job",
                         qs(fmt::format("Delete \"{}\" and its stored document? This cannot be undone.", job->name)),
                         "Delete", [weak, id] {
                           if (!weak || !AppState::try_global()) return;
                           report(weak, remove_job(AppState::global().job_submission(), id), "delete the job");
                         });
}

Result<> move_job(const JobSubmission& deps, std::int64_t id, const std::string& printer_name) {
  // An unknown printer name fails before anything is written; a failed lookup passes its error on.
  const auto printer = ZEMBRIT_TRY(database::get_printer_by_name(deps.db, printer_name));
  if (!printer) return failf("Printer not found: {}", printer_name);
  int moved = 0;
  {
    auto db = deps.db.lock();
    // Printer id, printer name and update time change in one statement, and only for a job that is
    // pending or failed.
    moved = ZEMBRIT_TRY(db->execute(
        "UPDATE print_jobs SET printer_id = ?, printer_name = ?, updated_at = ? WHERE id = ? AND status IN (?, ?)",
        printer->id, printer->name, db.now_text(), id, job_status::kPending, job_status::kFailed));
  }
  // A count of 0 covers both a job whose status is no longer pending or failed and a job that no
  // longer exists.
  if (moved == 0) return fail("Only a job that is kept (pending) or failed can move to another printer");
  // Sends AllJobsUpdated, not an event for one job, so listeners reread all jobs.
  deps.events.send(AppEvent(PrintJobEvent(PrintJobEvent::AllJobsUpdated{})));
  log::info(kContentPanelTarget, "Moved print job {} to printer {}", id, printer->name);
  return {};
}

QDialog* change_job_printer(ContentPanel* panel, std::int64_t id) {
  AppState& state = AppState::global();
  auto job = stored_job(state.db(), id);
  if (!job) {
    report(panel, std::unexpected(job.error()), "change the job's printer");
    return nullptr;
  }
  // The early check uses the same statuses as move_job's UPDATE, so the dialog is only offered for
  // a job that could move.
  if (job->status != job_status::kPending && job->status != job_status::kFailed) {
    panel->show_job_notice(fmt::format(
        "\"{}\" is {}: only a job that is kept (pending) or failed can move to another printer. Use Duplicate to "
        "print its document elsewhere.",
        job->name, job->status));
    return nullptr;
  }
  auto* select = new QComboBox;
  select->setObjectName("job-printer-select");
  // Lists every printer in the state's map by name; setCurrentText selects the job's printer only
  // when the list holds that name.
  for (const auto& [name, printer] : state.printer_map.get()) select->addItem(qs(name));
  select->setCurrentText(qs(job->printer_name));
  QPointer<ContentPanel> weak(panel);
  // The combo box belongs to the dialog; the QPointer lets the callback skip the move once it is
  // gone.
  QPointer<QComboBox> chosen(select);
  return question_dialog(panel, "job-printer-dialog", "Change Printer",
                         qs(fmt::format("Move \"{}\" to the printer:", job->name)), "Move",
                         [weak, chosen, id] {
                           if (!weak || !chosen || !AppState::try_global()) return;
                           report(weak, move_job(AppState::global().job_submission(), id, chosen->currentText().toStdString()),
                                  "change the job's printer");
                         },
                         select);
}

QDialog* show_advanced_options(ContentPanel* panel, const PrintPreset& preset) {
  auto* extra = new QWidget;
  auto* form = new QFormLayout(extra);
  form->setContentsMargins(0, 0, 0, 0);
  // Captures form by reference, which is only safe because it runs while the dialog is being
  // built.
  auto check = [&](const char* id, const char* label, bool on) {
    auto* box = new QCheckBox(label);
    box->setObjectName(id);
    box->setChecked(on);
    form->addRow(box);
    return box;
  };
  QCheckBox* collate = check("advanced-collate", "Print pages in collated order", preset.options.collate);
  QCheckBox* color = check("advanced-color", "Print in color", preset.options.color);
  QCheckBox* duplex = check("advanced-duplex", "Print on both sides (duplex)", preset.options.duplex);
  auto choice = [&](const char* id, const char* label, QStringList items, const std::string& now) {
    auto* combo = new QComboBox;
    combo->setObjectName(id);
    // A stored value the list does not name is kept, shown first.
    if (!items.contains(qs(now))) items.prepend(qs(now));
    // For example, a stored orientation "reverse-landscape" gives the list reverse-landscape,
    // portrait, landscape, with the first one selected.
    combo->addItems(items);
    combo->setCurrentText(qs(now));
    form->addRow(label, combo);
    return combo;
  };
  QComboBox* orientation = choice("advanced-orientation", "Orientation:", {"portrait", "landscape"}, preset.options.orientation);
  QComboBox* quality = choice("advanced-quality", "Quality:", {"draft", "normal", "high"}, preset.options.quality);
  QPointer<ContentPanel> weak(panel);
  const std::int64_t id = preset.id;
  return question_dialog(
      panel, "advanced-options", qs("Advanced Options of " + preset.name),
      "These options print with every job of the preset.", "Save",
      [weak, id, collate, color, duplex, orientation, quality] {
        // The check boxes and combo boxes are captured as raw pointers: they are children of the
        // dialog, which is the connection's context, so they exist whenever this runs.
        if (!weak || !AppState::try_global()) return;
        AppState& state = AppState::global();
        // Reloads the presets and edits the one with the captured id, so fields not on this dialog
        // keep their stored values rather than those of the preset passed in.
        auto presets = database::get_presets(state.db());
        Result<> saved = presets ? Result<>{} : Result<>(std::unexpected(presets.error()));
        if (presets) {
          auto it = std::find_if(presets->begin(), presets->end(), [&](const PrintPreset& p) { return p.id == id; });
          if (it == presets->end()) {
            // A preset deleted while the dialog was open fails with a message instead of being
            // written again.
            saved = fail("the preset is no longer in the catalogue");
          } else {
            it->options.collate = collate->isChecked();
            it->options.color = color->isChecked();
            it->options.duplex = duplex->isChecked();
            it->options.orientation = orientation->currentText().toStdString();
            it->options.quality = quality->currentText().toStdString();
            saved = database::save_preset(state.db(), *it);
          }
        }
        // Only a successful save reloads the presets, rebuilds the header and queues a presets
        // refresh; report runs in both cases.
        if (saved) {
          state.refresh_presets();
          state.update_header_data();
          state.send_refresh_event(RefreshEvent::Presets);
        }
        report(weak, saved, "save the preset's options");
      },
      extra);
}

}  // namespace zembrit::ui
