/*
 * Builds the sidebar panel from the global AppState: an editable preset dropdown on top and a tree
 * menu with JOBS, PRINTERS and PRESETS groups below it. render() reads the state, refreshes the
 * printers at most once a second, and rebuilds the dropdown or the menu only when what they show
 * has changed. Each menu entry carries its kind, name and extra data in item roles. A click or an
 * Enter, Return or Space key turns those roles into a select call, which stores the selection in
 * AppState, passes an event to the handler and renders again. Choosing a name in the dropdown
 * tries to make it the default preset and then announces it as selected.
 */
#include "views/sidebar.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLabel>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include "log/log.h"
#include "shell/assets.h"
#include "shell/theme.h"
#include "ui/state/app_state.h"
#include "views/default_preset.h"
#include "views/log_target.h"
#include "views/sidebar_event.h"
#include "views/widgets.h"

namespace zembrit::ui {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Wraps the text in double quotes, escaping quotes and backslashes and writing a newline as \n:
// for example a"b becomes "a\"b" and a newline becomes the two characters \n. No other character
// is escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') { out += "\\n"; continue; }
    out += c;
  }
  return out + "\"";
}

// Exact, case-sensitive words: "idle" and "ready" give 0, "busy" and "printing" give 1, and
// anything else, including "", "Idle" or "offline", gives 2.
int state_group(const std::string& state) {
  if (state == "idle" || state == "ready") return 0;
  if (state == "busy" || state == "printing") return 1;
  return 2;
}

// The roles start above Qt::UserRole because the filter entries keep their element id string in
// Qt::UserRole itself.
enum Role { kKind = Qt::UserRole + 1, kName, kState, kCount, kDefault };
// The kinds start at 1, so a group heading, which has no kKind data and reads as 0, matches no
// kind and does nothing when activated.
enum Kind { kFilterEntry = 1, kPrinterEntry, kPresetEntry };

// Enter, Return and Space on the menu choose its current entry, as a click does.
class KeyActivation : public QObject {
 public:
  // The menu is the filter's QObject parent, so the filter is deleted together with the menu.
  KeyActivation(QTreeWidget* menu, std::function<void(QTreeWidgetItem*)> activate)
      : QObject(menu), menu_(menu), activate_(std::move(activate)) {}
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && menu_->currentItem()) {
        activate_(menu_->currentItem());
        // Returning true consumes the key, so the tree does not also act on it; any other key, or
        // these keys with no current entry, go on to the default handling.
        return true;
      }
    }
    return QObject::eventFilter(object, event);
  }

 private:
  QTreeWidget* menu_;
  std::function<void(QTreeWidgetItem*)> activate_;
};

}  // namespace

// Dispatches on the variant's alternative and formats its fields, putting the strings through
// quoted() and the numbers and bools as they are.
std::string debug_text(const SidebarSelectionEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, TaskFilterChanged>)
          return fmt::format("TaskFilterChanged {{ filter_type: {}, expected_count: {} }}",
                             quoted(e.filter_type), e.expected_count);
        else if constexpr (std::is_same_v<E, PrinterSelected>)
          return fmt::format("PrinterSelected {{ printer_name: {}, printer_state: {} }}",
                             quoted(e.printer_name), quoted(e.printer_state));
        else
          return fmt::format("PresetSelected {{ preset_name: {}, is_default: {} }}",
                             quoted(e.preset_name), e.is_default);
      },
      event.value);
}

// The printers are taken by value and returned sorted: by state group first, then by name in byte
// order. The stable sort keeps printers with equal group and name in their input order.
std::vector<Printer> sidebar_printer_order(std::vector<Printer> printers) {
  std::stable_sort(printers.begin(), printers.end(), [](const Printer& a, const Printer& b) {
    const int ga = state_group(a.state), gb = state_group(b.state);
    if (ga != gb) return ga < gb;
    return a.name < b.name;
  });
  return printers;
}

SidebarPanel::SidebarPanel(QWidget* parent) : QWidget(parent) {
  setObjectName("sidebar");
  setAttribute(Qt::WA_StyledBackground, true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* top = new QWidget;
  top->setObjectName("sidebar-top");
  auto* top_layout = new QVBoxLayout(top);
  top_layout->setContentsMargins(8, 8, 8, 8);
  preset_dropdown_ = new QComboBox;
  preset_dropdown_->setObjectName("preset-dropdown");
  preset_dropdown_->setEditable(true);  // its search field
  preset_dropdown_->setInsertPolicy(QComboBox::NoInsert);
  preset_dropdown_->setPlaceholderText("Select preset");
  top_layout->addWidget(preset_dropdown_);
  // A negative index becomes nullopt, which set_default_preset ignores. Any other index sends that
  // item's text.
  QObject::connect(preset_dropdown_, &QComboBox::activated, this, [this](int index) {
    if (index < 0) return set_default_preset(std::nullopt);
    set_default_preset(preset_dropdown_->itemText(index).toStdString());
  });
  auto* heading = new QLabel("FILTER");
  heading->setObjectName("sidebar-heading");
  heading->setContentsMargins(12, 10, 12, 4);
  QFont font = heading->font();
  font.setPixelSize(11);
  font.setWeight(QFont::DemiBold);
  heading->setFont(font);
  menu_ = new QTreeWidget;
  menu_->setObjectName("sidebar-menu");
  menu_->setHeaderHidden(true);
  menu_->setRootIsDecorated(true);
  menu_->setFrameShape(QFrame::NoFrame);
  menu_->setIndentation(14);
  // Reached with Tab; the arrows move between the entries and Enter or Space chooses one.
  menu_->setFocusPolicy(Qt::StrongFocus);
  // Shared by the mouse and key paths: it reads the entry's kind and name and the data stored for
  // that kind (the count, the printer state or the default flag) from the item roles.
  auto activate = [this](QTreeWidgetItem* item) {
    const int kind = item->data(0, kKind).toInt();
    const std::string name = item->data(0, kName).toString().toStdString();
    if (kind == kFilterEntry)
      on_filter_clicked(name, item->data(0, kCount).toULongLong());
    else if (kind == kPrinterEntry)
      select_printer(name, item->data(0, kState).toString().toStdString());
    else if (kind == kPresetEntry)
      select_preset(name, item->data(0, kDefault).toBool());
  };
  QObject::connect(menu_, &QTreeWidget::itemClicked, this, [activate](QTreeWidgetItem* item, int) { activate(item); });
  menu_->installEventFilter(new KeyActivation(menu_, activate));
  layout->addWidget(top);
  layout->addWidget(heading);
  layout->addWidget(menu_, 1);
  // The first render fills the dropdown and the menu from the state that exists when the panel is
  // built.
  render();
}

SidebarPanel::~SidebarPanel() = default;

void SidebarPanel::set_selection_handler(std::function<void(const SidebarSelectionEvent&)> handler) {
  handler_ = std::move(handler);
}

void SidebarPanel::render() {
  AppState& state = AppState::global();
  // 1. Printers re-read at most once a second (a clock reading before the last one is no time).
  const auto since = state.clock->steady_now() - state.last_printer_refresh;
  // The duration is cut down to whole seconds, so 999 ms gives 0 and no refresh; a full second is
  // needed.
  if (std::chrono::duration_cast<std::chrono::seconds>(since).count() > 0) state.refresh_printers();

  // 2.-3. The dropdown follows the preset names and shows the current preset.
  const auto& names = state.preset_names.get();
  // While the user types in the search field its text is theirs: the render leaves it alone.
  QLineEdit* search = preset_dropdown_->lineEdit();
  // Focus on either the combo box or its line edit counts as typing.
  const bool typing = search && (preset_dropdown_->hasFocus() || search->hasFocus());
  const QString typed = search ? search->text() : QString();
  if (names != dropdown_names_ || int(theme_mode()) != dropdown_theme_) {
    // The star icons are drawn in the theme's text colour, and the frame in the input border
    // colour: a new theme draws them again.
    dropdown_theme_ = int(theme_mode());
    style_dropdown(preset_dropdown_);
    // The items are rebuilt when the names change, so that a position names the same preset in
    // the list and in the dropdown.
    dropdown_names_ = names;
    // The clear, the item inserts and the index change below then emit no dropdown signals.
    const QSignalBlocker block(preset_dropdown_);
    const int keep = preset_dropdown_->currentIndex();
    preset_dropdown_->clear();
    for (const auto& name : names) preset_dropdown_->addItem(icon_at("icons/star.svg"), qs(name));
    // The old index is kept only if it still exists: for example, index 3 when the names shrink to
    // two becomes -1, meaning no choice. An old -1 stays -1.
    preset_dropdown_->setCurrentIndex(keep < int(names.size()) ? keep : -1);
    if (typing) search->setText(typed);
  }
  auto found = std::find(names.begin(), names.end(), state.default_preset_name);
  // The dropdown is moved to the default preset only when that name is listed and the user is not
  // typing, and it is written only when its index or text differs.
  if (found != names.end() && !typing) {
    const int index = static_cast<int>(found - names.begin());
    if (preset_dropdown_->currentIndex() != index || preset_dropdown_->currentText() != qs(*found)) {
      const QSignalBlocker block(preset_dropdown_);
      preset_dropdown_->setCurrentIndex(index);
      if (search) search->setText(qs(*found));
    }
  }

  // 4.-5. Entries.
  const PrintJobStats stats = state.job_stats.get();
  std::vector<Printer> printers;
  // Each map value is read through get() into a plain Printer copy before sorting.
  for (const auto& [name, printer] : state.printer_map.get()) printers.push_back(printer.get());
  printers = sidebar_printer_order(std::move(printers));
  struct PresetEntry {
    std::string name;
    bool is_default;
  };
  std::vector<PresetEntry> presets;
  const auto& preset_map = state.preset_map.get();
  for (const auto& name : names) {
    auto it = preset_map.find(name);
    // A name with no entry in preset_map is shown as not default.
    presets.push_back({name, it != preset_map.end() && it->second.get().is_default});
  }
  log::trace(kSidebarTarget, "Rendering sidebar with focus: {}, current_printer: {}", to_string(state.focus_group),
             state.selected_printer);

  // Rebuild the menu only when its entries changed; new counts alone (every job's progress) are
  // written into the four status entries.
  std::string key = fmt::format("{}|{}|{}|{}|{}", int(state.focus_group), int(state.status_filter),
                                state.selected_printer, state.selected_preset, int(theme_mode()));
  // The separator byte keeps name and state apart, so printer "ab" in state "c" does not give the
  // same key as "a" in state "bc".
  for (const auto& p : printers) key += "|p" + p.name + "\x1f" + p.state;
  for (const auto& p : presets) key += "|s" + p.name + (p.is_default ? "*" : "");
  // The same order as the filters below, All, Pending, Queued, Completed, so counts[i] belongs to
  // the i-th child of the JOBS group.
  const std::array<std::int64_t, 4> counts{stats.total, stats.pending, stats.queued, stats.completed};
  if (key == shown_key_) {
    if (counts == shown_counts_) return;
    shown_counts_ = counts;
    // JOBS is always the first top-level item after a full rebuild. The loop bounds also cover a
    // menu that is empty or has fewer children.
    QTreeWidgetItem* jobs = menu_->topLevelItem(0);
    for (int i = 0; jobs && i < jobs->childCount() && i < int(counts.size()); ++i) {
      QTreeWidgetItem* item = jobs->child(i);
      item->setText(0, QString("%1 (%2)").arg(item->data(0, kName).toString()).arg(counts[std::size_t(i)]));
      item->setData(0, kCount, QVariant::fromValue<qulonglong>(static_cast<qulonglong>(counts[std::size_t(i)])));
    }
    return;
  }
  shown_key_ = key;
  shown_counts_ = counts;

  const ThemeColors& c = theme();
  // A style sheet polishes the whole panel again: it is set for a new theme only.
  if (int(theme_mode()) != styled_theme_) {
    styled_theme_ = int(theme_mode());
    setStyleSheet(QString("#sidebar { background: %1; color: %2; border-right: 1px solid %3; }"
                          "#sidebar-top { border-bottom: 1px solid %3; }"
                          "#sidebar-menu { background: %1; color: %2; }"
                          "#sidebar-menu::item:selected { background: %4; color: %2; }"
                          // The keyboard's focus mark on the current entry.
                          "#sidebar-menu:focus { outline: none; }"
                          "#sidebar-menu::item:focus { border: 1px solid %5; }")
                      .arg(c.sidebar.name(), c.sidebar_foreground.name(), c.sidebar_border.name(),
                           c.sidebar_active.name(), c.primary.name()));
  }

  // The keyboard's place in the menu survives the rebuild.
  std::optional<std::pair<int, QString>> current_entry;
  // The current entry is remembered by kind and name, because clear() deletes every item.
  if (QTreeWidgetItem* current = menu_->currentItem())
    current_entry.emplace(current->data(0, kKind).toInt(), current->data(0, kName).toString());
  menu_->clear();
  QTreeWidgetItem* active = nullptr;
  // Group headings are enabled but not selectable, and they carry no kind, so activating one does
  // nothing.
  auto group = [&](const char* label, const char* icon_file) {
    auto* item = new QTreeWidgetItem(menu_, QStringList{label});
    item->setIcon(0, icon_at(icon_file));
    item->setFlags(Qt::ItemIsEnabled);
    return item;
  };
  // If more than one entry is marked active, the last one created wins.
  auto entry = [&](QTreeWidgetItem* parent, const QString& label, const QIcon& icon, int kind,
                   const std::string& name, bool is_active) {
    auto* item = new QTreeWidgetItem(parent, QStringList{label});
    item->setIcon(0, icon);
    item->setData(0, kKind, kind);
    item->setData(0, kName, qs(name));
    if (is_active) active = item;
    return item;
  };
  QTreeWidgetItem* jobs = group("JOBS", "icons/list-todo.svg");
  // A filter entry is shown as active only while the focus is on the task-status group, even if
  // status_filter still holds a value.
  const bool status_focus = state.focus_group == FocusGroup::TaskStatus;
  struct Filter {
    const char* name;
    std::int64_t count;
    const char* icon;
    TaskStatusFilter filter;
  } filters[] = {{"All", stats.total, "icons/menu.svg", TaskStatusFilter::All},
                 {"Pending", stats.pending, "icons/bell.svg", TaskStatusFilter::Pending},
                 {"Queued", stats.queued, "icons/inbox.svg", TaskStatusFilter::Queued},
                 {"Completed", stats.completed, "icons/circle-check.svg", TaskStatusFilter::Completed}};
  for (const Filter& f : filters) {
    auto* item = entry(jobs, QString("%1 (%2)").arg(f.name).arg(f.count), icon_at(f.icon), kFilterEntry,
                       f.name, status_focus && state.status_filter == f.filter);
    item->setData(0, kCount, QVariant::fromValue<qulonglong>(static_cast<qulonglong>(f.count)));
    // The element id, for example "filter-pending" for the Pending entry.
    item->setData(0, Qt::UserRole, QString("filter-%1").arg(QString(f.name).toLower()));
  }
  QTreeWidgetItem* printer_group = group("PRINTERS", "icons/printer.svg");
  for (const Printer& p : printers) {
    // Only the exact state "idle" gets the check icon in the theme's idle colour. Every other
    // state, "ready" included, shows the cross icon.
    const bool idle = p.state == "idle";
    auto* item = entry(printer_group, qs(p.name),
                       idle ? icon_at("icons/circle-check.svg", c.idle) : icon_at("icons/circle-x.svg"),
                       kPrinterEntry, p.name,
                       state.focus_group == FocusGroup::Printer && p.name == state.selected_printer);
    item->setData(0, kState, qs(p.state));
  }
  QTreeWidgetItem* preset_group = group("PRESETS", "icons/settings-2.svg");
  for (const PresetEntry& p : presets) {
    auto* item = entry(preset_group, qs(p.name), icon_at(p.is_default ? "icons/star.svg" : "icons/settings-2.svg"),
                       kPresetEntry, p.name,
                       state.focus_group == FocusGroup::Preset && p.name == state.selected_preset);
    item->setData(0, kDefault, p.is_default);
  }
  menu_->expandAll();
  if (current_entry) {
    // The iterator walks the whole tree, headings included. The first item with the same kind and
    // name becomes current again.
    for (QTreeWidgetItemIterator it(menu_); *it; ++it) {
      if ((*it)->data(0, kKind).toInt() == current_entry->first && (*it)->data(0, kName).toString() == current_entry->second) {
        // NoUpdate moves the keyboard's place without touching the selection, which is set just
        // below.
        menu_->setCurrentItem(*it, 0, QItemSelectionModel::NoUpdate);
        break;
      }
    }
  }
  // The selection shows only the entry of the focused group that matches the stored selection, or
  // nothing when none matches.
  menu_->clearSelection();
  if (active) active->setSelected(true);
}

void SidebarPanel::emit_event(const SidebarSelectionEvent& event) {
  // Events sent before a handler is set are dropped.
  if (handler_) handler_(event);
}

// The selection is stored before the event goes out, and the render comes last, so the handler
// already sees the new selection in AppState.
void SidebarPanel::on_filter_clicked(const std::string& filter, std::uint64_t count) {
  AppState::global().set_sidebar_selection(FocusGroup::TaskStatus, filter);
  log::debug(kSidebarTarget, "Filtered tasks by status: {}", filter);
  emit_task_filter_changed(filter, count);
  render();
}

void SidebarPanel::select_printer(const std::string& name, const std::string& state) {
  log::trace(kSidebarTarget, "Selecting printer: {}", name);
  AppState::global().set_sidebar_selection(FocusGroup::Printer, name);
  emit_printer_selected(name, state);
  log::debug(kSidebarTarget, "✨ Printer selection event emitted: {}", name);
  render();
}

void SidebarPanel::select_preset(const std::string& name, bool is_default) {
  AppState::global().set_sidebar_selection(FocusGroup::Preset, name);
  log::debug(kSidebarTarget, "Preset {} selected", name);
  emit_preset_selected(name, is_default);
  render();
}

void SidebarPanel::emit_task_filter_changed(const std::string& filter, std::uint64_t count) {
  log::debug(kSidebarTarget, "📡 Emitting TaskFilterChanged event: {} ({})", filter, count);
  // The selection is stored again here, so a direct call to this method still leaves AppState
  // matching the event it sends.
  AppState::global().set_sidebar_selection(FocusGroup::TaskStatus, filter);
  emit_event(SidebarSelectionEvent{TaskFilterChanged{filter, count}});
}

void SidebarPanel::emit_printer_selected(const std::string& name, const std::string& state) {
  log::debug(kSidebarTarget, "📡 Emitting PrinterSelected event: {} ({})", name, state);
  AppState::global().set_sidebar_selection(FocusGroup::Printer, name);
  emit_event(SidebarSelectionEvent{PrinterSelected{name, state}});
}

void SidebarPanel::emit_preset_selected(const std::string& name, bool is_default) {
  log::debug(kSidebarTarget, "📡 Emitting PresetSelected event: {} (default: {})", name, is_default);
  AppState::global().set_sidebar_selection(FocusGroup::Preset, name);
  emit_event(SidebarSelectionEvent{PresetSelected{name, is_default}});
}

// nullopt, which the dropdown sends for a negative index, does nothing.
void SidebarPanel::set_default_preset(const std::optional<std::string>& name) {
  if (!name) return;
  AppState& state = AppState::global();
  if (auto result = ui::set_default_preset(state, *name))
    log::debug(kSidebarTarget, "Set '{}' as default preset", *name);
  else
    log::error(kSidebarTarget, "Failed to set '{}' as default preset: {}", *name, result.error().message);
  // The flag is read after the attempt. If setting the default failed, the event still goes out,
  // with is_default false unless the name was already the default.
  const bool is_default = *name == state.default_preset_name;
  emit_preset_selected(*name, is_default);
  log::debug(kSidebarTarget, "✨ Preset selection event emitted: {}", *name);
}

}  // namespace zembrit::ui
