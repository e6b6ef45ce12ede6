/*
 * Builds and runs the Print dialog. Its fields start from the remembered dialog preset, else the
 * default preset, else the state's current values. The user picks a file through a replaceable
 * chooser, can save the choices as a preset, and prints. print closes the dialog, remembers the
 * choices as current values and hands a PrintRequest to submit_print_job on a background task.
 * That coroutine stores the document, writes a queued job row, sends the job on the job channel
 * and marks the row failed if the send fails.
 */
#include "views/print_dialog.h"

#include <algorithm>

#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>

#include "async/channel.h"
#include "async/mutex.h"
#include "base/utf8.h"
#include "database/database.h"
#include "log/log.h"
#include "shell/tasks.h"
#include "shell/theme.h"
#include "ui/state/app_state.h"
#include "types/blob_store.h"
#include "types/events.h"
#include "views/log_target.h"
#include "views/widgets.h"

namespace zembrit::ui {
namespace {

// Points at the dialog opened last; being a QPointer, it turns null once that dialog is deleted,
// so current() then returns null.
QPointer<PrintDialog> g_current;

// The default chooser runs a modal file dialog and gives no path when it is canceled, nothing is
// selected or the first selection is empty; set_file_chooser can replace it.
FileChooser g_chooser = [](QWidget* parent, const QString& title, const QStringList& filters) {
  const std::unique_ptr<QFileDialog> chooser = make_file_chooser(parent, title, filters);
  if (chooser->exec() != QDialog::Accepted || chooser->selectedFiles().isEmpty() ||
      chooser->selectedFiles().front().isEmpty())
    return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(chooser->selectedFiles().front().toStdString());
};

// Only for the debug log: {"a", "b"} becomes ["a", "b"].
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

// Only for the debug log: an index of 2 becomes "Some(2)", no index becomes "None".
std::string index_text(std::optional<std::size_t> index) {
  return index ? fmt::format("Some({})", *index) : "None";
}

// An unsigned 32-bit decimal number, optionally after one "+".
bool is_u32_text(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // Ten digits at most keep the running value below 10^10, far inside 64 bits, so the loop cannot
  // overflow before the final range check.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    // Anything but digits fails, so "-1", "1.5" and " 2" are rejected; "+12" passes and
    // "4294967296" fails the range check.
    if (c < '0' || c > '9') return false;
    value = value * 10 + std::uint64_t(c - '0');
  }
  return value <= 4294967295ULL;
}

QComboBox* dropdown(const char* id, const std::vector<std::string>& items, std::optional<std::size_t> at) {
  auto* combo = new QComboBox;
  combo->setObjectName(id);
  fill_dropdown(combo, items, at.value_or(0));  // an empty list selects nothing
  return combo;
}

// The label cell has a fixed width of 90, so the controls of all rows start at the same x; a
// required row adds a star in a red made readable on the theme's background.
QWidget* row(const char* label, bool required, QWidget* control, Qt::Alignment align = Qt::AlignVCenter) {
  auto* w = new QWidget;
  auto* layout = new QHBoxLayout(w);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setAlignment(align);
  auto* label_cell = new QWidget;
  label_cell->setFixedWidth(90);
  auto* label_layout = new QHBoxLayout(label_cell);
  label_layout->setContentsMargins(0, 0, 0, 0);
  label_layout->setSpacing(4);
  auto* text = new QLabel(label);
  set_font_size(text, 0.875);
  label_layout->addWidget(text);
  if (required) {
    auto* star = new QLabel("*");
    set_text_color(star, readable_on(QColor("#DC3545"), {theme().background}));
    label_layout->addWidget(star);
  }
  label_layout->addStretch();
  layout->addWidget(label_cell, 0, align);
  layout->addWidget(control, 0, align);
  layout->addStretch();
  return w;
}

// Gives the control a fixed-width box and keeps it at the left, with a stretch taking the
// remaining room.
QWidget* boxed(QWidget* inner, int width) {
  auto* box = new QWidget;
  box->setFixedWidth(width);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(inner);
  layout->addStretch();
  return box;
}

}  // namespace

void set_file_chooser(FileChooser chooser) { g_chooser = std::move(chooser); }

std::unique_ptr<QFileDialog> make_file_chooser(QWidget* parent, const QString& title, const QStringList& filters) {
  // QFileDialog takes its filters as one string separated by ";;"; ExistingFile lets the user pick
  // only one file that exists.
  auto chooser = std::make_unique<QFileDialog>(parent, title, QString(), filters.join(";;"));
  chooser->setAcceptMode(QFileDialog::AcceptOpen);
  chooser->setFileMode(QFileDialog::ExistingFile);
  style_file_chooser(chooser.get());
  return chooser;
}

// Takes the vector by value so the first preset with a matching name can be moved out instead of
// copied.
std::optional<PrintPreset> find_preset_by_name(std::vector<PrintPreset> presets, const std::string& name) {
  for (auto& preset : presets)
    if (preset.name == name) return std::move(preset);
  return std::nullopt;
}

PrintDialog* PrintDialog::current() { return g_current.data(); }

PrintDialog* PrintDialog::open(QWidget* parent) {
  auto* dialog = new PrintDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Recorded before the dialog is shown, so current() finds it as soon as open() returns.
  g_current = dialog;
  // Qualified, because the static PrintDialog::open hides QDialog::open; it shows the dialog
  // without blocking.
  dialog->QDialog::open();
  return dialog;
}

PrintDialog::PrintDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("print-dialog");
  setWindowTitle("Print");
  setModal(true);
  AppState& state = AppState::global();

  // The four preselected values, from the remembered preset, the default preset or the current
  // values.
  std::string preset_name, printer, paper_size, copies;
  const auto& default_preset = state.default_preset_entity.get();
  // A preset picked in an earlier opening of the dialog wins over the default preset; its missing
  // printer falls back to the current printer, and failing that to an empty name.
  if (state.dialog_preset) {
    const PrintPreset& p = *state.dialog_preset;
    preset_name = p.name;
    printer = p.printer.value_or(state.current_printer.value_or(""));
    paper_size = p.options.media_size;
    copies = std::to_string(p.options.copies);
    log::debug(kPrintDialogTarget, "Dialog using selected preset: {}, printer: {}", preset_name, printer);
  } else {
    preset_name = state.default_preset_name;
    if (default_preset) {
      printer = default_preset->printer.value_or(state.current_printer.value_or(""));
      paper_size = default_preset->options.media_size;
      copies = std::to_string(default_preset->options.copies);
    } else {
      printer = state.current_printer.value_or("");
      paper_size = state.current_paper_size;
      copies = std::to_string(state.current_copies);
    }
    log::debug(kPrintDialogTarget, "Dialog using default preset: {}, printer: {}", preset_name, printer);
  }
  // The three switches start from the default preset in either branch; without a default preset
  // they keep the values they had.
  if (default_preset) {
    collated_ = default_preset->options.collate;
    color_ = default_preset->options.color;
    duplex_ = default_preset->options.duplex;
  }

  std::vector<std::string> printers;
  for (const auto& [name, model] : state.printer_map.get()) printers.push_back(name);
  // A preset without printer (or one whose printer is gone) prints where the spooler prints by
  // default, not on whichever queue sorts first; without a default, the first.
  if (!position_of(printers, printer)) {
    for (const auto& [name, model] : state.printer_map.get()) {
      if (!model.get().is_default) continue;
      log::debug(kPrintDialogTarget, "No printer named: the spooler's default printer {}", name);
      printer = name;
      break;
    }
  }
  log::debug(kPrintDialogTarget, "Available printer list: {}", list_text(printers));
  log::debug(kPrintDialogTarget, "Printer to select: {}", printer);
  // If neither the wanted printer nor a spooler default is in the list, this is empty and the
  // dropdown falls back to index 0.
  const auto printer_index = position_of(printers, printer);
  log::debug(kPrintDialogTarget, "Calculated printer index: {}", index_text(printer_index));
  const std::vector<std::string> presets = state.preset_names.get();
  log::debug(kPrintDialogTarget, "Available preset list: {}", list_text(presets));
  log::debug(kPrintDialogTarget, "Preset to select: {}", preset_name);
  const auto preset_index = position_of(presets, preset_name);
  log::debug(kPrintDialogTarget, "Calculated preset index: {}", index_text(preset_index));
  const std::vector<std::string> sizes = paper_sizes();
  log::debug(kPrintDialogTarget, "Available paper sizes: {}", list_text(sizes));
  log::debug(kPrintDialogTarget, "Paper size to select: {}", paper_size);
  const auto paper_index = position_of(sizes, paper_size);
  log::debug(kPrintDialogTarget, "Calculated paper size index: {}", index_text(paper_index));
  // A copies value that is not an unsigned 32-bit number shows as "1"; "0" passes and is shown as
  // it is.
  if (!is_u32_text(copies)) copies = "1";

  printer_dropdown_ = dropdown("printer-select", printers, printer_index);
  preset_dropdown_ = dropdown("preset-select", presets, preset_index);
  paper_size_dropdown_ = dropdown("paper-size-select", sizes, paper_index);
  for (QComboBox* combo : {printer_dropdown_, preset_dropdown_, paper_size_dropdown_}) style_dropdown(combo);
  paper_size_dropdown_->setPlaceholderText("Select paper size");
  copies_input_ = new QLineEdit(QString::fromStdString(copies));
  copies_input_->setObjectName("copies-input");
  copies_input_->setPlaceholderText("1");
  copies_input_->setFixedWidth(100);
  style_text_input(copies_input_);
  // activated fires only on a user's choice, so filling the dropdown here or after a save does not
  // call on_preset_selected.
  QObject::connect(preset_dropdown_, &QComboBox::activated, this, [this](int index) {
    on_preset_selected(index < 0 ? std::nullopt
                                 : std::optional(preset_dropdown_->itemText(index).toStdString()));
  });

  // Body.
  auto* root = new QVBoxLayout(this);
  auto* body = new QWidget;
  body->setFixedWidth(500);
  auto* body_layout = new QVBoxLayout(body);
  body_layout->setContentsMargins(16, 16, 16, 16);
  body_layout->setSpacing(12);

  // The fixed widths of the printer dropdown, preset dropdown and Save button keep the 500-wide
  // body from reflowing when names are long.
  printer_dropdown_->setFixedWidth(300);
  body_layout->addWidget(row("Printer", true, printer_dropdown_));
  auto* presets_box = new QWidget;
  auto* presets_layout = new QHBoxLayout(presets_box);
  presets_layout->setContentsMargins(0, 0, 0, 0);
  preset_dropdown_->setFixedWidth(100);
  auto* save = new QPushButton("Save");
  save->setObjectName("save-preset");
  save->setFixedWidth(90);
  save->setAutoDefault(false);  // Enter prints wherever the focus is
  QObject::connect(save, &QPushButton::clicked, this, [this] { on_save_preset(); });
  presets_layout->addWidget(preset_dropdown_);
  presets_layout->addWidget(save);
  body_layout->addWidget(row("Presets", false, presets_box));
  preset_message_ = new QLabel;
  preset_message_->setObjectName("preset-message");
  preset_message_->setWordWrap(true);
  preset_message_->hide();
  body_layout->addWidget(preset_message_);

  auto* file_box = new QWidget;
  file_box->setFixedWidth(300);
  auto* file_layout = new QVBoxLayout(file_box);
  file_layout->setContentsMargins(0, 0, 0, 0);
  file_layout->setSpacing(4);
  auto* file_line = new QHBoxLayout;
  auto* choose = new QPushButton("Choose File");
  choose->setObjectName("choose-file");
  choose->setFixedWidth(120);
  // Like Save, it is never the default button, so Enter prints.
  choose->setAutoDefault(false);
  QObject::connect(choose, &QPushButton::clicked, this, [this] { choose_file(); });
  file_label_ = new QLabel("No file selected");
  file_label_->setObjectName("file-label");
  // A small minimum width lets a long file name shrink its label instead of widening the row;
  // choose_file elides the text as well.
  file_label_->setMinimumWidth(10);
  set_text_color(file_label_, readable_on(QColor("#6C757D"), {theme().background}));
  file_line->addWidget(choose);
  file_line->addWidget(file_label_, 1);
  auto* hint = new QLabel("Supported formats: PDF, PNG, JPG, JPEG, GIF");
  set_font_size(hint, 0.75);
  set_text_color(hint, readable_on(QColor("#6C757D"), {theme().background}));
  file_layout->addLayout(file_line);
  file_layout->addWidget(hint);
  body_layout->addWidget(row("File", true, file_box, Qt::AlignTop));

  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  body_layout->addWidget(divider);

  body_layout->addWidget(row("Paper Size", false, boxed(paper_size_dropdown_, 300)));
  body_layout->addWidget(row("Copies", false, boxed(copies_input_, 300)));
  struct Toggle {
    const char* label;
    const char* id;
    const char* text;
    bool* flag;
  } toggles[] = {{"Collated", "collated-switch", "Print pages in collated order", &collated_},
                 {"Color", "color-switch", "Print in color", &color_},
                 {"2-Sided", "duplex-switch", "Print on both sides (duplex)", &duplex_}};
  // Each switch writes its own member through the pointer in the table, and print reads those
  // members; only the collated switch logs its clicks.
  for (const Toggle& t : toggles) {
    auto* sw = new Switch(t.id, t.text);
    sw->set_on(*t.flag);
    bool* flag = t.flag;
    const bool collated = flag == &collated_;
    sw->on_click = [this, sw, flag, collated](bool on) {
      sw->set_on(on);
      if (collated) log::debug(kPrintDialogTarget, "Collated switch clicked: {}", on);
      *flag = on;
      if (collated) log::debug(kPrintDialogTarget, "Dialog collated state updated to: {}", *flag);
      // Repaints the dialog after the member changed.
      update();
    };
    body_layout->addWidget(row(t.label, false, boxed(sw, 300)));
  }
  auto* line = new QFrame;
  line->setFixedHeight(1);
  line->setStyleSheet("background: #E5E7EB;");
  body_layout->addWidget(line);
  // The whole body shows where the screen has room for it; on a smaller screen (or at a large
  // scale) it scrolls instead of squashing its controls below their height.
  auto* scroll = new QScrollArea;
  scroll->setObjectName("dialog-body");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Not a stop of its own for Tab: it scrolls to the control that takes the focus.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setWidget(body);
  // With no parent the primary screen is used; with no screen at all, 10000 stands for a height
  // that never limits the body.
  const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
  const int screen_height = screen ? screen->availableGeometry().height() : 10000;
  // Room left by the footer, the dialog's margins and a window frame.
  const int body_room = std::max(screen_height - 120, 100);
  // The width leaves room for a vertical scroll bar beside the 500-wide body; the height is the
  // body's full height if it fits, else the room left, and the area scrolls.
  scroll->setMinimumSize(body->width() + scroll->verticalScrollBar()->sizeHint().width(),
                         std::min(body->sizeHint().height(), body_room));
  root->addWidget(scroll);

  // Footer: "Cancel", then "Print".
  auto* footer = new QHBoxLayout;
  footer->addStretch();
  auto* cancel = new QPushButton("Cancel");
  cancel->setObjectName("cancel");
  cancel->setFixedSize(100, 36);
  cancel->setAutoDefault(false);
  QObject::connect(cancel, &QPushButton::clicked, this, [this] { on_cancel(); });
  auto* print_button = new QPushButton("Print");
  print_button->setObjectName("print-button");
  print_button->setFixedSize(100, 36);
  // The focus mark: a ring in the theme's text colour, which the blue face alone would not show.
  print_button->setStyleSheet(
      QString("QPushButton { background: #1A73E8; color: white; font-weight: 500; border-radius: 4px; }"
              "QPushButton:focus { border: 2px solid %1; }")
          .arg(theme().foreground.name()));
  // The dialog's default button: Enter prints (Escape closes).
  print_button->setDefault(true);
  QObject::connect(print_button, &QPushButton::clicked, this, [this] { print(); });
  footer->addWidget(cancel);
  footer->addWidget(print_button);
  root->addLayout(footer);
  // At least 400 high, or the whole screen when it is smaller; never more than 700.
  setMinimumHeight(std::min(400, screen_height));
  setMaximumHeight(700);
  // The first focus on the first control, in the order they are laid out, and shown at once.
  mark_focus_from_the_start(this);
  // Focus starts on the printer dropdown, the first control in the layout.
  printer_dropdown_->setFocus();
}

PrintDialog::~PrintDialog() = default;

void PrintDialog::choose_file() {
  const QStringList filters{"PDF documents (*.pdf)", "Image files (PNG/JPG/JPEG/GIF) (*.png *.jpg *.jpeg *.gif)",
                            "All files (*)"};
  auto chosen = g_chooser(this, "Choose file to print", filters);
  // A canceled choice keeps the file chosen before, if any.
  if (!chosen) return;
  std::string label = chosen->filename().string();
  // A path with no file-name part, such as one ending in a separator, is labelled "Unknown file"
  // but still selected.
  if (label.empty()) label = "Unknown file";
  selected_file_ = *chosen;
  const QString text = QString::fromUtf8(label.data(), int(label.size()));  // invalid bytes replaced
  // Shortened with an ellipsis to 170 pixels; the tooltip keeps the full name.
  file_label_->setText(file_label_->fontMetrics().elidedText(text, Qt::ElideRight, 170));
  file_label_->setToolTip(text);
}

void PrintDialog::on_preset_selected(const std::optional<std::string>& name) {
  if (!name) return;
  log::debug(kPrintDialogTarget, "Preset selection: {}", *name);
  AppState& state = AppState::global();
  // Choosing the preset already named as the default does nothing, as does an unknown name.
  if (*name == state.default_preset_name) return;
  const auto& presets = state.preset_map.get();
  auto it = presets.find(*name);
  if (it == presets.end()) return;
  PrintPreset copy = it->second.get();
  log::debug(kPrintDialogTarget, "Found preset: {}", copy.name);
  // Changes only the state read at the next opening: this dialog's fields are not updated, and the
  // chosen preset also becomes the default preset name.
  state.dialog_preset = copy;
  state.default_preset_name = copy.name;
  log::debug(kPrintDialogTarget, "Preset selected: {}. The dialog will use all settings of this preset next time it opens.", copy.name);
}

Result<> PrintDialog::save_as_preset(const std::string& typed) {
  // The name as shown: no space around it, one line, of a length a dropdown can show.
  const QString trimmed = QString::fromStdString(typed).simplified();
  if (trimmed.isEmpty()) return fail("The preset needs a name");
  // The limit counts QString units, matching the 64 set on the name field of on_save_preset.
  if (trimmed.size() > 64) return fail("The preset's name is longer than 64 characters");
  const std::string name = trimmed.toStdString();
  AppState& state = AppState::global();
  auto presets = database::get_presets(state.db());
  if (!presets) return std::unexpected(presets.error().context("Failed to read the presets: "));
  PrintPreset preset;
  // An existing preset with that name is updated and keeps its id; otherwise a new preset is built
  // from default values.
  if (auto existing = find_preset_by_name(std::move(*presets), name)) preset = std::move(*existing);
  preset.name = name;
  // The printer and paper size are written only when their dropdown has a selection; otherwise the
  // stored or default value stays.
  if (printer_dropdown_->currentIndex() >= 0) preset.printer = printer_dropdown_->currentText().toStdString();
  if (paper_size_dropdown_->currentIndex() >= 0) preset.options.media_size = paper_size_dropdown_->currentText().toStdString();
  preset.options.copies = static_cast<std::uint32_t>(copies_from_text(copies_input_->text().toStdString()));
  preset.options.collate = collated_;
  preset.options.color = color_;
  preset.options.duplex = duplex_;
  // On failure nothing below runs: the presets are not reloaded and the dropdown is left as it
  // was.
  if (auto saved = database::save_preset(state.db(), preset); !saved)
    return std::unexpected(saved.error().context("Failed to save preset: "));
  log::info(kPrintDialogTarget, "Saved the dialog's choices as preset {}", name);
  state.refresh_presets();
  state.send_refresh_event(RefreshEvent::Presets);
  // The dialog offers it at once, chosen.
  const std::vector<std::string> names = state.preset_names.get();
  // Refilled from the reloaded names with the saved one selected; if it is missing, the first name
  // is.
  fill_dropdown(preset_dropdown_, names, position_of(names, name).value_or(0));
  return {};
}

QDialog* PrintDialog::on_save_preset() {
  auto* ask = new QDialog(this);
  ask->setObjectName("save-preset-dialog");
  ask->setWindowTitle("Save Preset");
  ask->setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(ask);
  layout->addWidget(new QLabel("Save these settings as the preset:"));
  auto* name = new QLineEdit;
  name->setObjectName("preset-name-input");
  name->setPlaceholderText("Preset name");
  name->setMaxLength(64);
  // Starts from the selected preset's name, so saving again updates it; "Default" is not offered
  // as a name.
  if (preset_dropdown_->currentIndex() >= 0 && preset_dropdown_->currentText() != "Default")
    name->setText(preset_dropdown_->currentText());
  layout->addWidget(name);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* cancel = new QPushButton("Cancel");
  auto* accept = new QPushButton("Save");
  accept->setObjectName("accept");
  accept->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addWidget(accept);
  layout->addLayout(buttons);
  QObject::connect(cancel, &QPushButton::clicked, ask, &QDialog::close);
  // With the print dialog as context, the save and the message follow the print dialog's lifetime;
  // the message shows success or the error, and the name dialog closes either way.
  QObject::connect(accept, &QPushButton::clicked, this, [this, ask, name] {
    auto saved = save_as_preset(name->text().toStdString());
    preset_message_->setText(saved ? QString("Saved as preset \"%1\"").arg(name->text().simplified())
                                    : QString::fromStdString(saved.error().message));
    preset_message_->show();
    ask->close();
  });
  // Non-blocking: the user can still cancel, and ask is deleted when it closes.
  ask->open();
  name->setFocus();
  return ask;
}

void PrintDialog::on_cancel() {
  // Forgets the preset picked during this dialog, so the next opening starts from the default
  // preset again.
  AppState::global().dialog_preset.reset();
  close();
}

void PrintDialog::print() {
  AppState& state = AppState::global();
  // The remembered preset is cleared and the dialog closed even when no file was chosen; then no
  // job is made.
  state.dialog_preset.reset();
  close();
  if (!selected_file_) {
    log::debug(kPrintDialogTarget, "No file selected, cannot print");
    return;
  }
  // A dropdown with no selection falls back to a fixed name; "Default" as preset means a job
  // without preset in submit_print_job.
  auto selected = [](QComboBox* combo, const char* fallback) {
    return combo->currentIndex() < 0 ? std::string(fallback) : combo->currentText().toStdString();
  };
  PrintRequest request;
  request.file = *selected_file_;
  request.printer = selected(printer_dropdown_, "PDF_Printer");
  request.preset = selected(preset_dropdown_, "Default");
  request.paper_size = selected(paper_size_dropdown_, "A4");
  // A count below 1 (or no number) is 1: the job's copies are an unsigned count.
  request.copies = copies_from_text(copies_input_->text().toStdString());
  request.collate = collated_;
  request.color = color_;
  request.duplex = duplex_;
  request.file_url = request.file.is_absolute()
                         ? QUrl::fromLocalFile(QString::fromStdString(request.file.string())).toString(QUrl::FullyEncoded).toStdString()
                         : "file://" + request.file.string();
  // These become the values the next opening starts from when there is no default preset or
  // remembered preset.
  state.current_printer = request.printer;
  state.current_copies = request.copies;
  state.current_paper_size = request.paper_size;
  log::debug(kPrintDialogTarget, "Printing file: {}", request.file.string());
  log::debug(kPrintDialogTarget, "Printer: {}, copies: {}, preset: {}, paper: {}", request.printer, request.copies,
             request.preset, request.paper_size);
  // On the UI runtime's workers: the file copy, the database and a full queue never hold up the
  // window.
  spawn_background_task(state, submit_print_job(state.job_submission(), std::move(request)));
}

// Takes its dependencies and request by value, because the coroutine runs after print() has
// returned and the dialog is deleted.
boost::asio::awaitable<void> submit_print_job(JobSubmission deps, PrintRequest request) {
  // Each failure before the row is saved only logs and ends the task: no job row is written.
  auto document = document::from_url_or_path(request.file_url);
  if (!document) {
    log::error(kPrintDialogTarget, "Failed to create document from file: {}", request.file.string());
    co_return;
  }
  if (auto stored = document::store(*document, deps.blobs_dir); !stored) {
    log::error(kPrintDialogTarget, "Failed to store document: {}", stored.error().message);
    co_return;
  }
  auto printer = database::get_printer_by_name(deps.db, request.printer);
  if (!printer || !*printer) {
    log::error(kPrintDialogTarget, "Printer not found: {}", request.printer);
    co_return;
  }
  std::optional<PrintPreset> preset;
  // A preset name with no match, or a failed read of the presets, leaves the job without preset
  // rather than failing.
  if (request.preset != "Default")
    if (auto presets = database::get_presets(deps.db)) preset = find_preset_by_name(std::move(*presets), request.preset);

  PrintJob job;
  job.id = 0;
  std::string name = request.file.filename().string();
  // A name that is empty or not valid UTF-8 is stored as "unknown".
  job.name = name.empty() || !utf8::valid(name) ? "unknown" : name;
  job.printer_id = (*printer)->id;
  job.printer_name = (*printer)->name;
  if (preset) {
    job.preset_id = preset->id;
    job.preset_name = preset->name;
  }
  // Queued at once: stored as such, so that a job still on the queue when the program stops is
  // taken up at the next start.
  job.status = "queued";
  job.document = std::move(*document);
  job.pages = 0;
  job.via = "ui";
  job.options.copies = static_cast<std::uint32_t>(request.copies);
  job.options.collate = request.collate;
  job.options.color = request.color;
  job.options.duplex = request.duplex;
  job.options.media_size = request.paper_size;
  // Orientation, quality and scale are fixed here; the dialog offers no control for them.
  job.options.orientation = "portrait";
  job.options.quality = "normal";
  job.options.scale = 100;
  job.new_record = true;
  if (auto saved = database::save_print_job(deps.db, job); !saved) {
    log::error(kPrintDialogTarget, "Failed to save print job: {}", saved.error().message);
    co_return;
  }
  deps.events.send(AppEvent(PrintJobEvent(PrintJobEvent::Created{job})));
  log::trace(kPrintDialogTarget, "Print job created with ID: {}", job.id);
  Result<> sent;
  {
    // Locking the sender lets one job be sent at a time; the lock is released at the end of the
    // block, before the failure path writes to the database.
    auto sender = co_await deps.jobs->lock();
    sent = co_await sender->send(job);
    if (sent) log::trace(kPrintDialogTarget, "Print job queued successfully: ID={}", job.id);
    else log::error(kPrintDialogTarget, "Failed to send job to worker: {}", sent.error().message);
  }
  if (!sent) {
    // Never queued: the row says so instead of staying "pending".
    job.status = "failed";
    // The send's error message is kept on the row and also sent with the Failed event.
    job.error = sent.error().message;
    if (auto marked = database::save_print_job(deps.db, job); !marked)
      log::error(kPrintDialogTarget, "Failed to save print job: {}", marked.error().message);
    deps.events.send(AppEvent(PrintJobEvent(PrintJobEvent::Failed{job.id, sent.error().message})));
  }
}

}  // namespace zembrit::ui
