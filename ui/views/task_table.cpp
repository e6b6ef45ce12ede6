#include "views/task_table.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <numeric>

#include <QAbstractTableModel>
#include <QAction>
#include <QColor>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScrollBar>
#include <QMenu>
#include <QPainter>
#include <QStyleOptionHeader>

#include "base/clock.h"
#include "base/utf8.h"
#include "log/log.h"
#include "shell/assets.h"
#include "shell/theme.h"
#include "ui/state/app_state.h"
#include "views/log_target.h"

namespace zembrit::ui {
namespace {

// --- reading the stored creation time -----------------------------------------------------------

std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  for (std::size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  std::int64_t value = 0;
  std::string_view digits = s.substr(i);
  if (negative) {
    // Parse with the sign so that the smallest value fits.
    std::string text = "-" + std::string(digits);
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || p != text.data() + text.size()) return std::nullopt;
  } else {
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || p != digits.data() + digits.size()) return std::nullopt;
  }
  return value;
}

// Reads 1..max_digits decimal digits at i.
bool read_number(std::string_view s, std::size_t& i, int min_digits, int max_digits, int& out) {
  int n = 0;
  long value = 0;
  while (i < s.size() && n < max_digits && s[i] >= '0' && s[i] <= '9') {
    value = value * 10 + (s[i] - '0');
    ++i;
    ++n;
  }
  if (n < min_digits) return false;
  out = static_cast<int>(value);
  return true;
}

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool valid_civil(const Civil& c) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.hour > 23 || c.minute > 59 || c.second > 59)
    return false;
  const bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
  const int days = kDays[c.month - 1] + (c.month == 2 && leap ? 1 : 0);
  return c.day <= days;
}

// One strftime-like layout made of %Y %m %d %H %M %S and literal characters, consuming the whole
// text.
std::optional<Civil> read_layout(std::string_view text, std::string_view layout) {
  Civil c;
  std::size_t i = 0;
  for (std::size_t k = 0; k < layout.size(); ++k) {
    if (layout[k] != '%') {
      if (i >= text.size() || text[i] != layout[k]) return std::nullopt;
      ++i;
      continue;
    }
    const char spec = layout[++k];
    int* field = spec == 'Y' ? &c.year : spec == 'm' ? &c.month : spec == 'd' ? &c.day
               : spec == 'H' ? &c.hour : spec == 'M' ? &c.minute : &c.second;
    if (!read_number(text, i, 1, spec == 'Y' ? 4 : 2, *field)) return std::nullopt;
  }
  if (i != text.size() || !valid_civil(c)) return std::nullopt;
  return c;
}

// The one instant a local wall-clock time names, or nothing when it falls into a gap or exists
// twice around a daylight-saving change.
std::optional<std::int64_t> local_instant(const Civil& c) {
  std::optional<std::time_t> found;
  for (int isdst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    tm.tm_isdst = isdst;
    const std::time_t t = std::mktime(&tm);
    if (t == -1 && !(c.year == 1969 || c.year == 1970)) continue;
    std::tm back{};
    if (!localtime_r(&t, &back)) continue;
    if (back.tm_year != c.year - 1900 || back.tm_mon != c.month - 1 || back.tm_mday != c.day ||
        back.tm_hour != c.hour || back.tm_min != c.minute || back.tm_sec != c.second)
      continue;
    if (found && *found != t) return std::nullopt;  // exists twice
    found = t;
  }
  if (!found) return std::nullopt;
  return static_cast<std::int64_t>(*found);
}

constexpr std::string_view kLocalLayouts[] = {
    "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y/%m/%d %H:%M:%S", "%Y/%m/%d %H:%M",
    "%m/%d/%Y %H:%M:%S", "%m/%d/%Y %H:%M", "%d/%m/%Y %H:%M:%S", "%d/%m/%Y %H:%M",
};

std::optional<std::int64_t> read_moment(std::string_view text) {
  if (auto seconds = parse_i64(text)) {
    std::time_t t = static_cast<std::time_t>(*seconds);
    std::tm tm{};
    // Out of the calendar's range: try the other readings.
    if (localtime_r(&t, &tm)) return *seconds;
  }
  if (auto instant = read_rfc3339(text)) return instant->time_since_epoch().count();
  for (std::string_view layout : kLocalLayouts)
    if (auto civil = read_layout(text, layout))
      if (auto instant = local_instant(*civil)) return instant;
  return std::nullopt;
}

std::string local_date(std::int64_t seconds, const char* layout) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, layout, &tm);
  return std::string(buffer, n);
}

// Cuts at most `bytes` bytes without splitting a UTF-8 character (moving back to its start).
std::string_view cut_at_boundary(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// --- sorting ---

bool less_by_key(const TaskRow& a, const TaskRow& b, std::string_view key) {
  if (key == "name") return a.name < b.name;
  if (key == "pages") return static_cast<std::uint64_t>(a.pages) < static_cast<std::uint64_t>(b.pages);
  if (key == "size") return a.size < b.size;  // NaN compares unordered: equal
  if (key == "create_time") return a.created_at < b.created_at;
  return false;
}

}  // namespace

std::string format_create_time(std::string_view text, std::chrono::system_clock::time_point now) {
  const auto moment = read_moment(text);
  if (!moment) {
    if (text.size() <= 16) return std::string(text);
    return std::string(cut_at_boundary(text, 13)) + "...";
  }
  const std::int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t age = now_s - *moment;
  if (age < 60) return "Just now";
  if (age < 3600) return std::to_string(age / 60) + "m ago";
  if (age < 86400) return std::to_string(age / 3600) + "h ago";
  if (age < 604800) return std::to_string(age / 86400) + "d ago";
  if (age < 31536000) return local_date(*moment, "%m/%d");
  return local_date(*moment, "%Y/%m/%d");
}

std::string format_create_time(std::string_view text) {
  return format_create_time(text, std::chrono::system_clock::now());
}

std::string render_size_cell(double size) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", size);
  return buffer;
}

namespace {
QColor status_hue(std::string_view status) {
  std::string lower(status);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (lower == "pending" || lower == "queued") return QColor("#FFC107");
  if (lower == "processing") return QColor("#007BFF");
  if (lower == "completed") return QColor("#28A745");
  if (lower == "failed") return QColor("#DC3545");
  return QColor("#6C757D");
}
}  // namespace

QColor status_color(std::string_view status) {
  // The status colours darkened (light theme) or lightened (dark) until the text reads 4.5:1 on
  // both row colours.
  return readable_on(status_hue(status), {theme().background, theme().table_stripe});
}

bool offers_print_now(std::string_view status) {
  std::string lower(status);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  // A completed or canceled job has ended: there is nothing to print now or to cancel.
  return lower != "completed" && lower != "canceled";
}

std::vector<TaskColumn> task_columns() {
  return {
      {"id", "ID", std::nullopt, 80, false},
      {"name", "Document Name", SortState::Default, 200, false},
      {"pages", "Pages", SortState::Default, 100, true},
      {"size", "Size(MB)", SortState::Default, 120, true},
      {"printer", "Printer", std::nullopt, 200, false},
      {"status", "Status", std::nullopt, 100, false},
      {"create_time", "Create Time", SortState::Descending, 120, true},
  };
}

std::vector<TaskRow> task_rows(const std::vector<PrintTask>& tasks) {
  std::vector<TaskRow> rows;
  rows.reserve(tasks.size());
  for (const PrintTask& t : tasks)
    rows.push_back(TaskRow{t.name, t.status, t.created_at, t.printer, t.id, t.pages, t.size, t.error});
  return rows;
}

PrintTaskTableDelegate::PrintTaskTableDelegate() : columns(task_columns()) {}

std::string PrintTaskTableDelegate::column_title(std::size_t column) const {
  return column < columns.size() ? columns[column].title : "--";
}

std::string PrintTaskTableDelegate::cell_text(std::size_t row, std::size_t column,
                                              std::chrono::system_clock::time_point now) const {
  if (row >= rows.size() || column >= columns.size()) return "--";
  const TaskRow& r = rows[row];
  const std::string& key = columns[column].key;
  if (key == "id") return std::to_string(r.id);
  if (key == "name") return r.name;
  if (key == "pages") return std::to_string(r.pages);
  if (key == "size") return render_size_cell(r.size);
  if (key == "printer") return r.printer;
  if (key == "status") return r.status;
  if (key == "create_time") return format_create_time(r.created_at, now);
  return "--";
}

SortState PrintTaskTableDelegate::next_sort(SortState state) {
  switch (state) {
    case SortState::Default: return SortState::Descending;
    case SortState::Descending: return SortState::Ascending;
    case SortState::Ascending: return SortState::Default;
  }
  return SortState::Default;
}

std::vector<std::size_t> PrintTaskTableDelegate::sort_rows(std::size_t column, SortState state) {
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (!sortable_columns || column >= columns.size()) return order;
  columns[column].sort = state;
  if (state == SortState::Default) return order;
  const std::string key = columns[column].key;
  const bool ascending = state == SortState::Ascending;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return ascending ? less_by_key(rows[a], rows[b], key) : less_by_key(rows[b], rows[a], key);
  });
  std::vector<TaskRow> sorted;
  sorted.reserve(rows.size());
  for (std::size_t from : order) sorted.push_back(std::move(rows[from]));
  rows = std::move(sorted);
  return order;
}

void PrintTaskTableDelegate::move_column(std::size_t from, std::size_t to) {
  if (from >= columns.size() || to > columns.size() || from == to) return;
  TaskColumn column = std::move(columns[from]);
  columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(from));
  to = std::min(to, columns.size());
  columns.insert(columns.begin() + static_cast<std::ptrdiff_t>(to), std::move(column));
}

std::string_view row_action_name(RowAction action) {
  switch (action) {
    case RowAction::OpenDetail: return "content_panel::OpenDetail";
    case RowAction::PrintNow: return "content_panel::PrintNow";
    case RowAction::CancelPrint: return "content_panel::CancelPrint";
    case RowAction::DuplicateTask: return "content_panel::DuplicateTask";
    case RowAction::DeleteTask: return "content_panel::DeleteTask";
    case RowAction::ChangePrinter: return "content_panel::ChangePrinter";
    case RowAction::TaskProperties: return "content_panel::TaskProperties";
  }
  return "";
}

// --- the Qt model over the delegate ---

class TaskTableModel : public QAbstractTableModel {
 public:
  PrintTaskTableDelegate delegate;

  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(delegate.rows.size());
  }
  int columnCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(delegate.columns.size());
  }

  QVariant data(const QModelIndex& index, int role) const override {
    const auto row = static_cast<std::size_t>(index.row());
    const auto column = static_cast<std::size_t>(index.column());
    if (row >= delegate.rows.size() || column >= delegate.columns.size()) return {};
    const TaskColumn& c = delegate.columns[column];
    switch (role) {
      case Qt::DisplayRole: {
        // Texts are made once per row and kept until the rows, their order or the time change.
        if (cache_.size() != delegate.rows.size()) cache_.assign(delegate.rows.size(), {});
        auto& texts = cache_[row];
        if (texts.empty()) {
          const auto now = std::chrono::system_clock::now();
          for (std::size_t c = 0; c < delegate.columns.size(); ++c)
            texts.push_back(QString::fromStdString(delegate.cell_text(row, c, now)));
        }
        return texts[column];
      }
      case Qt::ToolTipRole:
        if (c.key == "name") return QString::fromStdString(delegate.rows[row].name);
        if (c.key == "printer") return QString::fromStdString(delegate.rows[row].printer);
        // A failed (or canceled) job's reason, where its status is shown.
        if (c.key == "status" && delegate.rows[row].error)
          return QString::fromStdString(delegate.rows[row].status + ": " + *delegate.rows[row].error);
        return {};
      case Qt::ForegroundRole:
        if (c.key == "status") return status_color(delegate.rows[row].status);
        return {};
      case Qt::TextAlignmentRole:
        return QVariant::fromValue(Qt::AlignVCenter | (c.align_end ? Qt::AlignRight : Qt::AlignLeft));
      case Qt::AccessibleTextRole:
        // The cell's element id: "task-name-<row>" / "task-printer-<row>".
        if (c.key == "name" || c.key == "printer")
          return QString("task-%1-%2").arg(QString::fromStdString(c.key)).arg(index.row());
        return {};
      default:
        return {};
    }
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal) return {};
    const auto column = static_cast<std::size_t>(section);
    if (role == Qt::DisplayRole) return QString::fromStdString(delegate.column_title(column));
    if (column >= delegate.columns.size()) return {};
    const TaskColumn& c = delegate.columns[column];
    if (role == Qt::TextAlignmentRole)
      return QVariant::fromValue(Qt::AlignVCenter | (c.align_end ? Qt::AlignRight : Qt::AlignLeft));
    if (role == Qt::DecorationRole && c.sort) {
      switch (*c.sort) {
        case SortState::Default: return icon_at("icons/chevrons-up-down.svg");
        case SortState::Ascending: return icon_at("icons/arrow-up.svg");
        case SortState::Descending: return icon_at("icons/arrow-down.svg");
      }
    }
    if (role == Qt::FontRole) {
      QFont font;
      font.setWeight(QFont::Medium);
      return font;
    }
    return {};
  }

  // New rows from the task list. The same rows again (every frame of the render timer) leave
  // the model as it is; rows that really changed take the sort the user chose last. True when
  // the model was reset.
  bool set_rows(std::vector<TaskRow> rows) {
    if (rows == given_) {
      // Ages ("5m ago") move on with time: their texts are made again every 10 s.
      const auto now = std::chrono::steady_clock::now();
      if (now - texts_made_ < std::chrono::seconds(10)) return false;
      texts_made_ = now;
      cache_.clear();
      if (!delegate.rows.empty())
        for (std::size_t c = 0; c < delegate.columns.size(); ++c)
          if (delegate.columns[c].key == "create_time")
            Q_EMIT dataChanged(index(0, int(c)), index(int(delegate.rows.size()) - 1, int(c)), {Qt::DisplayRole});
      return false;
    }
    beginResetModel();
    given_ = rows;
    delegate.rows = std::move(rows);
    if (chosen_sort_)
      for (std::size_t c = 0; c < delegate.columns.size(); ++c)
        if (delegate.columns[c].key == chosen_sort_->first) delegate.sort_rows(c, chosen_sort_->second);
    cache_.clear();
    texts_made_ = std::chrono::steady_clock::now();
    endResetModel();
    return true;
  }

  void sort_column(std::size_t column, SortState state) {
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const std::vector<std::size_t> order = delegate.sort_rows(column, state);
    // The selection and the current cell go with their rows: they name jobs, not positions.
    std::vector<int> moved_to(order.size());
    for (std::size_t to = 0; to < order.size(); ++to) moved_to[order[to]] = int(to);
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& old : before)
      after.push_back(std::size_t(old.row()) < moved_to.size() ? index(moved_to[std::size_t(old.row())], old.column())
                                                                : QModelIndex());
    changePersistentIndexList(before, after);
    // Default keeps the order at hand, which for new rows is the task list's.
    if (state == SortState::Default)
      chosen_sort_.reset();
    else
      chosen_sort_.emplace(delegate.columns[column].key, state);
    cache_.clear();
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, int(delegate.columns.size()) - 1);
  }

 private:
  std::vector<TaskRow> given_;  // the rows as the task list gave them, before any sort
  std::optional<std::pair<std::string, SortState>> chosen_sort_;  // column key and state
  mutable std::vector<std::vector<QString>> cache_;
  std::chrono::steady_clock::time_point texts_made_;
};

// The header row. A right-aligned title gets its sort icon just before the title, not at the
// far (left) edge of the cell where it would seem to belong to the column before.
class TaskHeader : public QHeaderView {
 public:
  // The header takes the focus with Tab: Left and Right (Home, End) choose a column, Return,
  // Enter or Space sorts by it as a click does.
  TaskHeader() : QHeaderView(Qt::Horizontal) { setFocusPolicy(Qt::TabFocus); }

  // The visual position of the column the keys act on.
  int key_column() const { return key_column_; }

  // The narrowest a column may be made to fit: its title with the sort icon.
  int fitting_width(int logical) const { return sectionSizeFromContents(logical).width(); }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    const int last = count() - 1;
    int column = std::clamp(key_column_, 0, std::max(last, 0));
    switch (event->key()) {
      case Qt::Key_Left: column = std::max(column - 1, 0); break;
      case Qt::Key_Right: column = std::min(column + 1, last); break;
      case Qt::Key_Home: column = 0; break;
      case Qt::Key_End: column = last; break;
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Space:
        if (last >= 0) Q_EMIT sectionClicked(logicalIndex(column));
        return;
      default: return QHeaderView::keyPressEvent(event);
    }
    key_column_ = column;
    viewport()->update();
  }
  void focusInEvent(QFocusEvent* event) override {
    QHeaderView::focusInEvent(event);
    viewport()->update();
  }
  void focusOutEvent(QFocusEvent* event) override {
    QHeaderView::focusOutEvent(event);
    viewport()->update();
  }

  void paintSection(QPainter* painter, const QRect& rect, int logical) const override {
    painter->save();
    draw_section(painter, rect, logical);
    painter->restore();
    if (hasFocus() && rect.isValid() && visualIndex(logical) == key_column_) {
      // The style may leave a clip behind that would hide the mark.
      painter->save();
      painter->setClipRect(rect);
      QStyleOptionFocusRect focus;
      focus.initFrom(this);
      focus.rect = rect;
      focus.backgroundColor = palette().color(QPalette::Button);
      style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, this);
      painter->restore();
    }
  }

 private:
  void draw_section(QPainter* painter, const QRect& rect, int logical) const {
    const QVariant alignment = model()->headerData(logical, Qt::Horizontal, Qt::TextAlignmentRole);
    const bool align_end = alignment.isValid() && (alignment.value<Qt::Alignment>() & Qt::AlignRight);
    if (!align_end || !rect.isValid()) return QHeaderView::paintSection(painter, rect, logical);
    QStyleOptionHeader option;
    initStyleOption(&option);
    initStyleOptionForIndex(&option, logical);
    option.rect = rect;
    const QIcon sort_icon = qvariant_cast<QIcon>(model()->headerData(logical, Qt::Horizontal, Qt::DecorationRole));
    option.icon = QIcon();
    painter->save();
    if (const QVariant font = model()->headerData(logical, Qt::Horizontal, Qt::FontRole); font.canConvert<QFont>())
      painter->setFont(font.value<QFont>());
    style()->drawControl(QStyle::CE_Header, &option, painter, this);
    // The style hands back the clip it found, which for an unclipped painter clips everything.
    painter->setClipRect(rect);
    if (!sort_icon.isNull()) {
      const int extent = style()->pixelMetric(QStyle::PM_SmallIconSize, &option, this);
      const QRect label = style()->subElementRect(QStyle::SE_HeaderLabel, &option, this);
      const int text_width = option.fontMetrics.horizontalAdvance(option.text);
      const int x = std::max(label.left(), label.right() - text_width - 4 - extent);
      sort_icon.paint(painter, QRect(x, rect.top() + (rect.height() - extent) / 2, extent, extent));
    }
    painter->restore();
  }

  int key_column_ = 0;
};

TaskTable::TaskTable(QWidget* parent) : QTableView(parent), model_(new TaskTableModel) {
  model_->setParent(this);
  setObjectName("task-table");
  setModel(model_);
  setAlternatingRowColors(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab leaves the table for the next control instead of walking its cells.
  setTabKeyNavigation(false);
  setTextElideMode(Qt::ElideRight);
  setWordWrap(false);
  setShowGrid(false);
  header_ = new TaskHeader;
  setHorizontalHeader(header_);
  verticalHeader()->hide();
  verticalHeader()->setDefaultSectionSize(32);
  QHeaderView* header = horizontalHeader();
  header->setSectionsMovable(true);
  header->setSectionsClickable(true);
  header->setSectionResizeMode(QHeaderView::Interactive);
  header->setHighlightSections(false);
  header->setStretchLastSection(false);
  const auto& columns = model_->delegate.columns;
  for (std::size_t i = 0; i < columns.size(); ++i) setColumnWidth(int(i), columns[i].width);
  QObject::connect(header, &QHeaderView::sectionClicked, this,
                   [this](int logical) { click_sort(static_cast<std::size_t>(logical)); });
  // A width the user drags stays; the table's own fitting does not count.
  QObject::connect(header, &QHeaderView::sectionResized, this, [this](int logical, int, int) {
    if (fitting_) return;
    const auto& columns = model_->delegate.columns;
    if (logical >= 0 && std::size_t(logical) < columns.size()) user_sized_.insert(columns[logical].key);
  });
}

bool TaskTable::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::Resize) fit_columns();
  return QTableView::viewportEvent(event);
}

void TaskTable::fit_columns() {
  // The columns share the viewport's width: the others keep their starting widths (or, when
  // these do not fit, the same share of the room, not narrower than their titles while there is
  // room for them), and "Document Name" takes what is left. Widths the user has set are kept
  // while they fit; when they do not, every column gives up room in proportion to its width,
  // eliding its title and cells, so that no horizontal scrolling is needed.
  constexpr int kLeast = 24;      // the narrowest a column is made
  constexpr int kNameLeast = 80;  // the narrowest "Document Name" is made before the others give up room
  const auto& columns = model_->delegate.columns;
  const int available = viewport()->width();
  if (available <= 0 || columns.empty()) return;
  int total = 0;
  for (const TaskColumn& c : columns) total += c.width;
  const double share = total > 0 && available < total ? double(available) / total : 1.0;
  std::vector<int> widths(columns.size(), 0);
  std::optional<std::size_t> name_column;
  int others = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const int logical = int(i);
    if (columns[i].key == "name" && !user_sized_.contains("name")) {
      name_column = i;
      continue;
    }
    widths[i] = user_sized_.contains(columns[i].key)
                    ? header_->sectionSize(logical)
                    : std::max(header_->fitting_width(logical), int(columns[i].width * share));
    others += widths[i];
  }
  const int name_least = name_column ? std::min(kNameLeast, header_->fitting_width(int(*name_column))) : 0;
  if (others + name_least > available && others > 0) {
    const double scale = double(std::max(0, available - name_least)) / others;
    others = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (name_column && i == *name_column) continue;
      widths[i] = std::max(kLeast, int(widths[i] * scale));
      others += widths[i];
    }
  }
  if (name_column) widths[*name_column] = std::max(kLeast, available - others);
  fitting_ = true;
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (header_->sectionSize(int(i)) != widths[i]) header_->resizeSection(int(i), widths[i]);
  fitting_ = false;
}

void TaskTable::keyPressEvent(QKeyEvent* event) {
  const bool tab = event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab;
  if (tab) {
    const bool back = event->key() == Qt::Key_Backtab || (event->modifiers() & Qt::ShiftModifier);
    if (focusNextPrevChild(!back)) {
      event->accept();
      return;
    }
  }
  QTableView::keyPressEvent(event);
}

TaskTable::~TaskTable() = default;

PrintTaskTableDelegate& TaskTable::delegate() { return model_->delegate; }

void TaskTable::set_rows(std::vector<TaskRow> rows) {
  // The selection and the current cell name jobs, not positions: a reset keeps them on the job.
  std::optional<std::int64_t> selected;
  int selected_row = 0;
  const int current_column = currentIndex().isValid() ? currentIndex().column() : 0;
  if (const QModelIndexList picked = selectionModel()->selectedRows(); !picked.isEmpty()) {
    selected_row = picked.front().row();
    if (std::size_t(selected_row) < model_->delegate.rows.size()) selected = model_->delegate.rows[selected_row].id;
  }
  const int scrolled = verticalScrollBar()->value();
  if (!model_->set_rows(std::move(rows))) return;
  verticalScrollBar()->setValue(scrolled);
  if (!selected) return;
  const auto& now = model_->delegate.rows;
  for (std::size_t row = 0; row < now.size(); ++row) {
    if (now[row].id != *selected) continue;
    selectionModel()->setCurrentIndex(model_->index(int(row), current_column),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // The selected job stays where it was on the screen, when the rows before it changed.
    if (verticalScrollMode() == QAbstractItemView::ScrollPerItem)
      verticalScrollBar()->setValue(scrolled + int(row) - selected_row);
    return;
  }
}

void TaskTable::click_sort(std::size_t column) {
  auto& columns = model_->delegate.columns;
  if (column >= columns.size() || !columns[column].sort) return;
  const SortState next = PrintTaskTableDelegate::next_sort(*columns[column].sort);
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (i != column && columns[i].sort) columns[i].sort = SortState::Default;
  model_->sort_column(column, next);
}

void TaskTable::build_context_menu(std::size_t row, QMenu& menu) {
  const auto& rows = model_->delegate.rows;
  if (row >= rows.size()) return;
  const TaskRow& r = rows[row];
  log::debug(kContentPanelTarget, "Creating context menu for row: {}, task status: {}", row, r.status);
  const std::int64_t id = r.id;
  auto add = [&](const char* label, const char* icon_file, RowAction action) {
    QAction* item = menu.addAction(icon_at(icon_file), label);
    item->setObjectName(QString::fromUtf8(row_action_name(action).data()));
    QObject::connect(item, &QAction::triggered, this, [this, action, id] {
      if (on_action) on_action(action, id);
    });
  };
  add("Open Details", "icons/file.svg", RowAction::OpenDetail);
  menu.addSeparator();
  if (offers_print_now(r.status)) {
    log::debug(kContentPanelTarget, "Adding Print Now menu item for task ID: {}", id);
    add("Print Now", "icons/printer.svg", RowAction::PrintNow);
    add("Cancel", "icons/trash.svg", RowAction::CancelPrint);
  }
  add("Duplicate", "icons/copy.svg", RowAction::DuplicateTask);
  add("Delete", "icons/trash-2.svg", RowAction::DeleteTask);
  menu.addSeparator();
  add("Change Printer", "icons/settings.svg", RowAction::ChangePrinter);
  add("Properties", "icons/settings-2.svg", RowAction::TaskProperties);
}

void TaskTable::contextMenuEvent(QContextMenuEvent* event) {
  // A mouse position arrives in the viewport's coordinates (the scroll area forwards the
  // viewport's event); the menu key opens the menu of the current row.
  const QModelIndex index =
      event->reason() == QContextMenuEvent::Keyboard ? currentIndex() : indexAt(event->pos());
  if (!index.isValid()) return;
  QMenu menu(this);
  menu.setObjectName("task-row-menu");
  build_context_menu(static_cast<std::size_t>(index.row()), menu);
  if (!menu.isEmpty()) menu.exec(event->globalPos());
}

}  // namespace zembrit::ui
