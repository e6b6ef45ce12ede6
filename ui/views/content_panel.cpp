/*
 * Builds and refreshes the main panel. At the top is a header card that shows either the selected
 * printer (state dot, connection icon, location) or a preset with its printer, copies and paper
 * size controls; the job table sits below it. render re-reads AppState on every call and redraws
 * the rows, the count and the card. smart_update pushes a preset's settings into the controls only
 * when the preset changes. User edits go back to AppState as saved preset attributes. Sharing
 * toggles and Print Now run as background coroutines whose results return through closures; these
 * queue work onto the application object's thread and drop it once the panel is gone.
 */
#include "views/content_panel.h"

#include <algorithm>
#include <functional>

#include <QComboBox>
#include <QHBoxLayout>
#include <QCoreApplication>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <boost/asio/awaitable.hpp>

#include "executor/job_control.h"
#include "log/log.h"
#include "shell/tasks.h"
#include "shell/assets.h"
#include "shell/theme.h"
#include "ui/state/app_state.h"
#include "views/log_target.h"
#include "views/job_dialogs.h"
#include "views/print_dialog.h"
#include "views/sidebar_event.h"
#include "views/task_table.h"
#include "views/widgets.h"

namespace zembrit::ui {
namespace {

// The length is passed explicitly, so views that are not NUL-terminated still convert correctly.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

// Names come in the printer map's iteration order. The same list both fills the dropdown and is
// searched for positions, so an index found in it matches the dropdown's row.
std::vector<std::string> printer_names(const AppState& state) {
  std::vector<std::string> names;
  for (const auto& [name, printer] : state.printer_map.get()) names.push_back(name);
  return names;
}

// Produces log text in the form Some(3) or None.
std::string optional_debug(const std::optional<std::int64_t>& id) {
  return id ? fmt::format("Some({})", *id) : "None";
}

std::string optional_debug(const std::optional<std::string>& text) {
  return text ? fmt::format("Some(\"{}\")", *text) : "None";
}

// Lays out a small label and a control of fixed pixel width side by side with no outer margin. The
// returned group gets its parent when the caller adds it to a layout.
QWidget* labelled(const char* label, QWidget* control, int width) {
  auto* group = new QWidget;
  auto* layout = new QHBoxLayout(group);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  auto* text = new QLabel(label);
  set_font_size(text, 0.875);
  control->setFixedWidth(width);
  layout->addWidget(text);
  layout->addWidget(control);
  return group;
}

// The preset behind the header: the header's preset, else (empty header) the current preset.
std::optional<PrintPreset> preset_behind_header(const AppState& state) {
  // A printer header yields nullopt. An empty header falls back to the preset named
  // default_preset_name, if the preset map has one.
  const HeaderData& header = state.header_data.get();
  if (header.is_preset()) return header.preset->get();
  if (header.is_empty()) {
    const auto& presets = state.preset_map.get();
    if (auto it = presets.find(state.default_preset_name); it != presets.end()) return it->second.get();
  }
  return std::nullopt;
}

// Shows a failed switch's text in the panel; safe to call from the UI runtime's threads.
using FailureReport = std::function<void(std::string)>;

// The QPointer becomes null when the panel is destroyed, so a report that arrives late does
// nothing. invokeMethod with the application object as context queues the call onto that object's
// thread, where widgets may be touched.
FailureReport failure_report(ContentPanel* panel) {
  return [weak = QPointer<ContentPanel>(panel)](std::string text) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;  // the window is gone
    QMetaObject::invokeMethod(
        app, [weak, text = std::move(text)] {
          if (weak) weak->show_sharing_error(text);
        },
        Qt::QueuedConnection);
  };
}

// Arguments are taken by value because the coroutine frame outlives the caller's. A success is
// only logged; a failure is logged and reported to the panel.
boost::asio::awaitable<void> toggle_printer_sharing(SharingCalls sharing, std::int64_t printer_id,
                                                    std::string printer_name, bool enabled,
                                                    FailureReport report) {
  auto result = co_await sharing.set_printer_sharing(printer_id, std::move(printer_name), enabled);
  if (result) {
    log::debug(kContentPanelTarget, "Database update completed for printer_id: {}, enabled: {}", printer_id, enabled);
  } else {
    const std::string text = fmt::format("Failed to toggle printer sharing in database: {}", result.error().message);
    log::error(kContentPanelTarget, "{}", text);
    report(text);
  }
}

// The engine's own texts of a refused preset share, as the window says them.
std::string in_window_language(std::string text) {
  // Only two refusals are rewritten. A text containing the first phrase has that phrase replaced
  // in place. A text containing the printer word and ending with the not-found suffix is rebuilt
  // as its prefix, "printer ", the name between the two, and " was not found". Any other text
  // passes through unchanged.
  constexpr std::string_view no_printer = "预设没有关联打印机";
  constexpr std::string_view printer_word = "打印机 ";
  constexpr std::string_view not_found = " 未找到";
  if (auto at = text.find(no_printer); at != std::string::npos)
    return text.replace(at, no_printer.size(), "the preset has no printer; choose its printer first");
  if (auto at = text.find(printer_word); at != std::string::npos && text.ends_with(not_found)) {
    // The name's length is the text's size minus the suffix and minus everything up to the end of
    // the printer word.
    const std::string name = text.substr(at + printer_word.size(), text.size() - not_found.size() - at - printer_word.size());
    return text.substr(0, at) + "printer " + name + " was not found";
  }
  return text;
}

boost::asio::awaitable<void> toggle_preset_sharing(SharingCalls sharing, std::int64_t preset_id, bool shared,
                                                   FailureReport report) {
  // Only a failure is handled here; after a success this coroutine neither reports nor re-reads
  // anything.
  auto result = co_await sharing.set_preset_sharing(preset_id, shared);
  if (!result) {
    const std::string text = fmt::format("Failed to toggle preset sharing: {}", result.error().message);
    log::error(kContentPanelTarget, "{}", text);
    // The report receives the rewritten text, while the log keeps the engine's wording.
    report(in_window_language(text));
  }
}

// A job action's outcome for the panel, from the UI runtime's threads: the rows (and the sidebar's
// counts) read again at once, and a text for the user when there is one.
using JobReport = std::function<void(std::string)>;

// Besides the panel's QPointer, the queued call checks that the global AppState still exists,
// because job_changed reads it. An empty text skips the notice but still refreshes the rows.
JobReport job_report(ContentPanel* panel) {
  return [weak = QPointer<ContentPanel>(panel)](std::string text) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app, [weak, text = std::move(text)] {
          if (!weak || !AppState::try_global()) return;
          if (!text.empty()) weak->show_job_notice(text);
          weak->job_changed();
        },
        Qt::QueuedConnection);
  };
}

// "Print Now": a kept or failed job goes on the print queue (once); any other changes nothing.
boost::asio::awaitable<void> print_now(JobSubmission deps, std::int64_t id, std::string name, JobReport report) {
  // Three cases reach the user: an error, a NotSent outcome (the queue is closed), and anything
  // else. The last reports an empty text, so the rows are simply refreshed.
  auto released = co_await executor::release_job(deps.db, deps.events, deps.jobs, id);
  if (!released) {
    log::error(kContentPanelTarget, "Failed to print task {} now: {}", id, released.error().message);
    report(fmt::format("Failed to print \"{}\": {}", name, released.error().message));
  } else if (*released == executor::ReleaseOutcome::NotSent) {
    report(fmt::format("Failed to print \"{}\": the print queue is closed", name));
  } else {
    report("");
  }
}

}  // namespace

// States match case-insensitively, so "Printing" and "PRINTING" both give sky. An unknown state
// uses the foreground colour.
QColor printer_state_color(std::string_view state) {
  std::string lower(state);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const ThemeColors& c = theme();
  if (lower == "idle" || lower == "ready") return c.green;
  if (lower == "busy" || lower == "printing") return c.sky;
  if (lower == "error" || lower == "jam") return c.red;
  if (lower == "paused" || lower == "stopped" || lower == "warning") return c.yellow;
  return c.foreground;
}

// Any URI containing "usb", matched case-sensitively, gets the USB icon. Everything else,
// including no URI at all, gets the network icon.
std::string_view connection_icon_path(const std::optional<std::string>& device_uri) {
  return device_uri && device_uri->find("usb") != std::string::npos ? "icons/usb.svg"
                                                                    : "icons/network.svg";
}

// Tasks are refreshed before the table is built, so its first rows are current.
ContentPanel::ContentPanel(QWidget* parent) : QWidget(parent) {
  setObjectName("content-panel");
  AppState& state = AppState::global();
  // 1. A fresh job list.
  state.refresh_tasks();

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 16, 16, 16);
  root->setSpacing(16);

  // 2. The task table.
  table_ = new TaskTable;
  table_->set_rows(task_rows(state.print_tasks.get()));
  table_->on_action = [this](RowAction action, std::int64_t id) { on_row_action(action, id); };

  // 3. The header controls.
  printer_dropdown_ = new QComboBox;
  printer_dropdown_->setObjectName("printer-dropdown");
  printer_dropdown_->setPlaceholderText("Select printer");
  {
    const auto names = printer_names(state);
    // Selects the current printer's row. It falls back to the first row when position_of finds
    // nothing, which also happens when no printer is current.
    fill_dropdown(printer_dropdown_, names, position_of(names, state.current_printer.value_or("")).value_or(0));
  }
  // activated fires only when the user chooses an item, not on setCurrentIndex, so controls filled
  // from a preset do not write back. Index -1 is passed on as no printer.
  QObject::connect(printer_dropdown_, &QComboBox::activated, this, [this](int index) {
    if (index < 0) return on_printer_changed(std::nullopt);
    on_printer_changed(printer_dropdown_->itemText(index).toStdString());
  });

  copies_input_ = new FocusLineEdit;
  copies_input_->setObjectName("copies-input");
  copies_input_->setPlaceholderText("Copies");
  copies_input_->setText(QString::number(state.current_copies));
  // Copies are committed when the field loses focus, not on every keystroke.
  copies_input_->on_focus_lost = [this] { on_copies_changed(); };

  paper_size_dropdown_ = new QComboBox;
  paper_size_dropdown_->setObjectName("paper-size-dropdown");
  paper_size_dropdown_->setPlaceholderText("Select paper size");
  {
    const auto sizes = paper_sizes();
    fill_dropdown(paper_size_dropdown_, sizes, position_of(sizes, state.current_paper_size).value_or(0));
  }
  QObject::connect(paper_size_dropdown_, &QComboBox::activated, this, [this](int index) {
    if (index < 0) return on_paper_size_changed(std::nullopt);
    on_paper_size_changed(paper_size_dropdown_->itemText(index).toStdString());
  });

  // The header card: one frame for both forms.
  card_ = new QWidget;
  card_->setObjectName("header-card");
  // Without this attribute, the #header-card style sheet set in render would not paint this plain
  // QWidget's background.
  card_->setAttribute(Qt::WA_StyledBackground, true);
  auto* card_layout = new QVBoxLayout(card_);
  card_layout->setContentsMargins(0, 0, 0, 0);
  card_layout->setSpacing(0);
  auto* head = new QWidget;
  auto* head_layout = new QHBoxLayout(head);
  head_layout->setContentsMargins(16, 16, 16, 16);
  card_dot_ = new QLabel;
  card_dot_->setObjectName("printer-state-dot");
  card_dot_->setFixedSize(8, 8);
  card_icon_ = new QLabel;
  card_icon_->setFixedSize(16, 16);
  card_name_ = new QLabel;
  card_name_->setObjectName("header-name");
  set_font_size(card_name_, 1.125, 700);
  airprint_switch_ = new Switch("airprint-switch", "AirPrint");
  head_layout->addWidget(card_dot_);
  head_layout->addWidget(card_icon_);
  head_layout->addWidget(card_name_);
  head_layout->addStretch();
  head_layout->addWidget(airprint_switch_);
  card_layout->addWidget(head);

  printer_row_ = new QWidget;
  auto* printer_layout = new QHBoxLayout(printer_row_);
  printer_layout->setContentsMargins(16, 0, 16, 16);
  printer_layout->setSpacing(8);
  connection_icon_ = new QLabel;
  connection_icon_->setObjectName("connection-icon");
  location_ = new QLabel;
  location_->setObjectName("printer-location");
  set_font_size(location_, 0.875);
  printer_layout->addWidget(connection_icon_);
  printer_layout->addWidget(location_);
  printer_layout->addStretch();
  card_layout->addWidget(printer_row_);

  controls_row_ = new QWidget;
  // The controls wrap onto a second line in a narrow window.
  auto* controls_layout = new FlowLayout(32, 12);
  controls_row_->setLayout(controls_layout);
  controls_layout->setContentsMargins(16, 0, 16, 16);
  advanced_options_ = new QPushButton(icon_at("icons/chevron-down.svg"), "Advanced Options");
  advanced_options_->setObjectName("advanced-options");
  QObject::connect(advanced_options_, &QPushButton::clicked, this, [this] { on_advanced_options(); });
  controls_layout->addWidget(labelled("Printer:", printer_dropdown_, 150));
  controls_layout->addWidget(labelled("Copies:", copies_input_, 60));
  controls_layout->addWidget(labelled("Paper Size:", paper_size_dropdown_, 100));
  controls_layout->addWidget(advanced_options_);
  card_layout->addWidget(controls_row_);
  sharing_error_ = new QLabel;
  sharing_error_->setObjectName("sharing-error");
  sharing_error_->setWordWrap(true);
  sharing_error_->setContentsMargins(16, 0, 16, 16);
  // Stays hidden until a sharing switch fails; a new selection or a new toggle hides it again.
  sharing_error_->hide();
  card_layout->addWidget(sharing_error_);
  root->addWidget(card_);

  // The title row.
  auto* title_row = new QHBoxLayout;
  auto* title = new QLabel("Print Jobs");
  set_font_size(title, 1.25, 700);
  count_pill_ = new QLabel("0");
  count_pill_->setObjectName("task-count");
  set_font_size(count_pill_, 0.875, 500);
  count_pill_->setAttribute(Qt::WA_StyledBackground, true);
  print_document_ = new QPushButton(icon(IconName::Printer), "Print Document");
  print_document_->setObjectName("print-document-button");
  QObject::connect(print_document_, &QPushButton::clicked, this, [this] { open_print_dialog(); });
  title_row->addWidget(title);
  title_row->addWidget(count_pill_);
  title_row->addStretch();
  title_row->addWidget(print_document_);
  root->addLayout(title_row);
  // What the last row action did, where the user must hear it (a job that cannot be canceled).
  job_notice_ = new QLabel;
  job_notice_->setObjectName("task-notice");
  job_notice_->setWordWrap(true);
  job_notice_->hide();
  root->addWidget(job_notice_);
  // Stretch factor 1 gives the table all the remaining height.
  root->addWidget(table_, 1);

  log::debug(kContentPanelTarget, "📢 [CONTENT PANEL] ContentPanel initialized with event-driven refresh");
  // The card starts hidden; render then shows the printer form or the preset form once it has read
  // the header.
  hide_card();
  render();
}

ContentPanel::~ContentPanel() = default;

// Rebuilds what the panel shows from AppState on each call. The card pictures and the theme
// styling are cached, so repeated calls with no change skip repainting pixmaps and restyling.
void ContentPanel::render() {
  AppState& state = AppState::global();
  // 1. Queued refresh requests.
  state.process_refresh_events();
  // 2. The periodic job re-read, on the monotonic clock: a wall-clock change cannot stop it.
  if (state.clock->steady_now() - state.last_refresh >= kTaskRefreshInterval)
    state.refresh_tasks();
  // 3. Fresh rows.
  const auto& tasks = state.print_tasks.get();
  // The table's rows and the count pill are replaced from the task list on every call.
  table_->set_rows(task_rows(tasks));
  count_pill_->setText(QString::number(tasks.size()));
  // 4. Controls follow a changed preset.
  smart_update();
  // 6. The header card.
  const HeaderData& header = state.header_data.get();
  // A printer header shows the printer form and a preset header the preset form. An empty header
  // shows the default preset when one exists; otherwise the card is hidden.
  if (header.is_printer()) {
    show_printer_card(header.printer->get());
  } else if (header.is_preset()) {
    show_preset_card(header.preset->get());
  } else if (auto shown = preset_behind_header(state)) {
    show_preset_card(*shown);
  } else {
    hide_card();
  }
  // Restyling runs only when the theme mode differs from the one last styled, so icons and style
  // sheets are not rebuilt on every call.
  if (static_cast<int>(theme_mode()) == shown_theme_) return;
  shown_theme_ = static_cast<int>(theme_mode());
  print_document_->setIcon(icon(IconName::Printer));
  advanced_options_->setIcon(icon_at("icons/chevron-down.svg"));
  const ThemeColors& c = theme();
  style_text_input(copies_input_);
  style_dropdown(printer_dropdown_);
  style_dropdown(paper_size_dropdown_);
  set_text_color(sharing_error_, c.red);
  card_->setStyleSheet(QString("#header-card { background: %1; border: 1px solid %2; border-radius: 6px; }")
                           .arg(c.background.name(), c.border.name()));
  count_pill_->setStyleSheet(QString("#task-count { background: %1; border-radius: 10px; padding: 4px 8px; }")
                                 .arg(c.border.name()));
}

// Only preset ids are compared, so a render with the same preset leaves the user's edits in the
// controls alone. A printer header sets the id to nullopt, so going from preset A to a printer and
// back to A applies A's settings again.
void ContentPanel::smart_update() {
  AppState& state = AppState::global();
  const auto preset = preset_behind_header(state);
  const std::optional<std::int64_t> id = preset ? std::optional(preset->id) : std::nullopt;
  if (id == last_preset_id_) return;
  log::debug(kContentPanelTarget, "🎯 [SMART UPDATE] Preset changed from {} to {}, updating controls",
             optional_debug(last_preset_id_), optional_debug(id));
  last_preset_id_ = id;
  if (state.header_data.get().is_printer())
    log::debug(kContentPanelTarget, "🎯 [SMART UPDATE] Non-preset context, skipping control update");
  else if (preset)
    update_controls_from_preset(*preset);
}

void ContentPanel::show_printer_card(const Printer& printer) {
  card_->show();
  card_dot_->show();
  card_icon_->hide();
  const QColor dot_color = printer_state_color(printer.state);
  const std::string connection(connection_icon_path(printer.device_uri));
  // The key holds everything the pixmaps depend on: dot colour, connection icon and theme mode.
  // The pixmaps are redrawn only when the key changes.
  std::string pictures = fmt::format("printer|{}|{}|{}", dot_color.name(QColor::HexArgb).toStdString(), connection,
                                     static_cast<int>(theme_mode()));
  if (pictures != shown_card_pictures_) {
    shown_card_pictures_ = std::move(pictures);
    QPixmap dot(8, 8);
    dot.fill(Qt::transparent);
    {
      // The painter is scoped so that it finishes before the pixmap is handed to the label.
      QPainter p(&dot);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(dot_color);
      p.drawEllipse(0, 0, 8, 8);
    }
    card_dot_->setPixmap(dot);
    connection_icon_->setPixmap(icon_at(connection).pixmap(16, 16));
    // Records the chosen icon file on the widget as its icon-path property.
    connection_icon_->setProperty("icon-path", qs(connection));
  }
  card_name_->setText(qs(printer.name));
  airprint_switch_->set_on(printer.shared);
  const std::int64_t id = printer.id;
  const std::string name = printer.name;
  // The handler is rebound on every render, so the switch acts on the printer shown now. The id
  // and name are copied because the lambda outlives this call.
  airprint_switch_->on_click = [this, id, name](bool requested) {
    on_printer_share_toggled(requested, id, name);
  };
  printer_row_->show();
  controls_row_->hide();
  // An unset location shows as empty text.
  location_->setText(qs(printer.location.value_or("")));
}

void ContentPanel::show_preset_card(const PrintPreset& preset) {
  card_->show();
  card_dot_->hide();
  card_icon_->show();
  const char* icon_file = preset.is_default ? "icons/star.svg" : "icons/settings-2.svg";
  // The preset key shares shown_card_pictures_ with the printer key, and the two prefixes differ,
  // so switching between forms always redraws.
  std::string pictures = fmt::format("preset|{}|{}", icon_file, static_cast<int>(theme_mode()));
  if (pictures != shown_card_pictures_) {
    shown_card_pictures_ = std::move(pictures);
    card_icon_->setPixmap(icon_at(icon_file).pixmap(16, 16));
    card_icon_->setProperty("icon-path", icon_file);
  }
  card_name_->setText(qs(preset.name));
  airprint_switch_->set_on(preset.shared);
  const std::int64_t id = preset.id;
  airprint_switch_->on_click = [this, id](bool requested) { on_preset_share_toggled(requested, id); };
  printer_row_->hide();
  controls_row_->show();
}

void ContentPanel::hide_card() {
  card_->hide();
  // With on_click cleared, the switch does nothing while the card is hidden.
  airprint_switch_->on_click = nullptr;
}

void ContentPanel::update_controls_from_preset(const PrintPreset& preset) {
  AppState& state = AppState::global();
  log::debug(kContentPanelTarget,
             "🎯 [CONTROL UPDATE] Updating controls from preset '{}': copies={}, paper_size={}, printer={}",
             preset.name, preset.options.copies, preset.options.media_size, optional_debug(preset.printer));
  const auto names = printer_names(state);
  // A preset whose printer is not in the current list leaves the printer dropdown as it was.
  // Likewise, a paper size that is not in paper_sizes leaves the paper size dropdown as it was.
  if (preset.printer) {
    if (auto i = position_of(names, *preset.printer)) {
      log::debug(kContentPanelTarget, "🎯 [CONTROL UPDATE] Setting printer to index {} ({})", *i, *preset.printer);
      fill_dropdown(printer_dropdown_, names, *i);
    }
  } else {
    // A preset without printer shows none (the dropdown's "Select printer"), not the first queue.
    fill_dropdown(printer_dropdown_, names, 0);
    // Index -1 shows the placeholder text; the refill before it brings the list up to date.
    printer_dropdown_->setCurrentIndex(-1);
  }
  const std::string copies = std::to_string(preset.options.copies);
  log::debug(kContentPanelTarget, "🎯 [CONTROL UPDATE] Setting copies to '{}'", copies);
  copies_input_->setText(qs(copies));
  const auto sizes = paper_sizes();
  if (auto j = position_of(sizes, preset.options.media_size)) {
    log::debug(kContentPanelTarget, "🎯 [CONTROL UPDATE] Setting paper size to index {} ({})", *j, preset.options.media_size);
    fill_dropdown(paper_size_dropdown_, sizes, *j);
  }
}

void ContentPanel::on_printer_changed(const std::optional<std::string>& printer) {
  // No selection changes nothing. Otherwise the choice is stored and written to the preset as its
  // printer attribute.
  if (!printer) return;
  AppState& state = AppState::global();
  state.current_printer = *printer;
  (void)state.save_preset_attribute("printer");
}

void ContentPanel::on_paper_size_changed(const std::optional<std::string>& paper_size) {
  if (!paper_size) return;
  AppState& state = AppState::global();
  state.current_paper_size = *paper_size;
  (void)state.save_preset_attribute("paper_size");
}

void ContentPanel::on_copies_changed() {
  AppState& state = AppState::global();
  // A count below 1 (or no number) is 1: the preset's copies are an unsigned count.
  const std::int32_t copies = copies_from_text(copies_input_->text().toStdString());
  // The field is rewritten only when its text is not already the parsed count's decimal form, so
  // it ends up showing the stored value.
  if (copies_input_->text() != QString::number(copies)) copies_input_->setText(QString::number(copies));
  state.current_copies = copies;
  (void)state.save_preset_attribute("copies");
}

void ContentPanel::on_sidebar_selection(const SidebarSelectionEvent& event) {
  // The event's kind only decides which line is logged; the panel re-reads all state itself
  // afterwards.
  std::visit(
      [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TaskFilterChanged>)
          log::debug(kContentPanelTarget, "📡 ContentPanel received TaskFilterChanged: {} (expected: {})", e.filter_type, e.expected_count);
        else if constexpr (std::is_same_v<E, PrinterSelected>)
          log::debug(kContentPanelTarget, "📡 ContentPanel received PrinterSelected: {} ({})", e.printer_name, e.printer_state);
        else
          log::debug(kContentPanelTarget, "📡 ContentPanel received PresetSelected: {} (default: {})", e.preset_name, e.is_default);
      },
      event.value);
  sharing_error_->hide();  // it spoke of the header shown before
  // One read of the job list per change: the selection queued a task refresh, which this render
  // makes; a change that queued none is read here.
  AppState& state = AppState::global();
  // Example: if task_reads is 5 before render and still 5 after it, refresh_tasks and a second
  // render run; if it is 6, the one render was enough.
  const std::uint64_t reads = state.task_reads;
  render();
  if (state.task_reads == reads) {
    state.refresh_tasks();
    render();
  }
}

void ContentPanel::on_row_action(RowAction action, std::int64_t task_id) {
  AppState& state = AppState::global();
  const auto& tasks = state.print_tasks.get();
  // The task is copied out because cancel_print and the dialogs may refresh the list this iterator
  // points into. For an id no longer listed, every action except the log line does nothing.
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const PrintTask& t) { return t.id == task_id; });
  const std::optional<PrintTask> task = it != tasks.end() ? std::optional(*it) : std::nullopt;
  switch (action) {
    case RowAction::OpenDetail:
      log::debug(kContentPanelTarget, "Opening details for task: {}", task_id);
      if (task) show_job_details(this, task_id);
      break;
    case RowAction::CancelPrint:
      log::debug(kContentPanelTarget, "Canceling print for task: {}", task_id);
      if (task) cancel_print(task_id, task->name);
      break;
    case RowAction::PrintNow:
      if (!task) break;
      log::info(kContentPanelTarget, "Reprinting task: {}", task->name);
      // The name is copied into the coroutine, which keeps running after this method returns; its
      // result comes back through job_report.
      spawn_background_task(state, print_now(state.job_submission(), task_id, task->name, job_report(this)));
      break;
    case RowAction::DuplicateTask:
      if (task) duplicate_job(this, task_id);
      break;
    case RowAction::DeleteTask:
      if (task) delete_job(this, task_id);
      break;
    case RowAction::ChangePrinter:
      if (task) change_job_printer(this, task_id);
      break;
    case RowAction::TaskProperties:
      if (task) show_job_properties(this, task_id);
      break;
  }
}

// Runs synchronously on the UI thread. Canceled and Printing each get a notice and an error gets
// its message; any other outcome leaves the notice as it was. The rows are refreshed in every
// case.
void ContentPanel::cancel_print(std::int64_t id, const std::string& name) {
  AppState& state = AppState::global();
  auto canceled = executor::cancel_job(state.db(), state.events(), id);
  if (!canceled) {
    show_job_notice(fmt::format("Failed to cancel \"{}\": {}", name, canceled.error().message));
  } else if (*canceled == executor::CancelOutcome::Canceled) {
    show_job_notice(fmt::format("\"{}\" was canceled before printing: nothing was sent to the printer.", name));
  } else if (*canceled == executor::CancelOutcome::Printing) {
    show_job_notice(fmt::format("\"{}\" is already printing and cannot be canceled here: its document is at the "
                                "printer's queue and finishes there. Cancel it at the printer to stop it.",
                                name));
  }
  job_changed();
}

QDialog* ContentPanel::on_advanced_options() {
  std::puts("Advanced options clicked");
  std::fflush(stdout);
  // The preset's options that the header's controls do not show.
  if (auto preset = preset_behind_header(AppState::global())) return show_advanced_options(this, *preset);
  // Returns the dialog that was shown, or nullptr when no preset is behind the header (a printer
  // header, or no default preset).
  return nullptr;
}

void ContentPanel::job_changed() {
  // The job list is re-read first, so render shows the change at once instead of at the next
  // periodic refresh.
  AppState::global().refresh_tasks();
  render();
}

void ContentPanel::show_job_notice(const std::string& text) {
  job_notice_->setText(qs(text));
  // An empty text hides the notice rather than showing a blank line.
  job_notice_->setVisible(!text.empty());
}

void ContentPanel::on_printer_share_toggled(bool enabled, std::int64_t printer_id,
                                            std::string printer_name) {
  AppState& state = AppState::global();
  const HeaderData& header = state.header_data.get();
  // The new sharing state goes into the header at once only when the header still shows this
  // printer, matched by both id and name. render then shows it before the database write, which
  // runs in the background.
  if (header.is_printer() && header.printer->get().id == printer_id &&
      header.printer->get().name == printer_name) {
    Model<Printer> printer = *header.printer;
    printer.update([enabled](Printer& p) { p.shared = enabled; });
    log::debug(kContentPanelTarget, "[DEBUG] Immediately updated header_data printer {} shared status to {}",
               printer_name, enabled);
  } else {
    log::debug(kContentPanelTarget, "Current header_data is not the target printer, skipping immediate update");
  }
  // A previous failure's text is cleared before the new attempt.
  sharing_error_->hide();
  render();
  spawn_background_task(state, toggle_printer_sharing(state.sharing(), printer_id, printer_name, enabled,
                                                      failure_report(this)));
}

void ContentPanel::on_preset_share_toggled(bool shared, std::int64_t preset_id) {
  AppState& state = AppState::global();
  sharing_error_->hide();
  // A failed share leaves the stored preset unshared: the presets are read again, so that the
  // switch shows what is stored.
  FailureReport show = failure_report(this);
  // Wraps the plain report: after showing the text, it queues a second step that re-reads the
  // presets, rebuilds the header data and renders. That step is skipped when the panel or the
  // global state is gone.
  FailureReport report = [show, weak = QPointer<ContentPanel>(this)](std::string text) {
    show(std::move(text));
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(
          app, [weak] {
            AppState* state = AppState::try_global();
            if (!weak || !state) return;
            state->refresh_presets();
            state->update_header_data();
            weak->render();
          },
          Qt::QueuedConnection);
  };
  // AppState is left unchanged before the call; only a failure leads to the re-read above.
  spawn_background_task(state, toggle_preset_sharing(state.sharing(), preset_id, shared, std::move(report)));
}

void ContentPanel::show_sharing_error(const std::string& text) {
  sharing_error_->setText(qs(text));
  sharing_error_->show();
}

// The dialog is opened for the panel's top-level window rather than for the panel itself.
void ContentPanel::open_print_dialog() { PrintDialog::open(window()); }

}  // namespace zembrit::ui
