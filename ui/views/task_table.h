#pragma once
// The task table: one row per listed print job in seven columns, over a model of our own.
// Sortable columns cycle default -> descending -> ascending -> default when their header is
// clicked; sorting is stable and reorders the rows present at that moment.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QTableView>

class QColor;
class QKeyEvent;
class QMenu;

namespace zembrit::ui {

struct PrintTask;

enum class SortState { Default, Ascending, Descending };

struct TaskColumn {
  std::string key;
  std::string title;
  std::optional<SortState> sort;  // none: the column cannot be sorted
  int width = 100;
  bool align_end = false;
};

struct TaskRow {
  std::string name;
  std::string status;
  std::string created_at;
  std::string printer;
  std::int64_t id = 0;  // the job's id (signed as stored; a negative value shows as itself)
  std::int64_t pages = 0;
  double size = 0;
  std::optional<std::string> error;  // the status cell's tooltip
  bool operator==(const TaskRow&) const = default;
};

// The seven columns in their initial order, widths and sort states.
std::vector<TaskColumn> task_columns();
// One row per task, in order.
std::vector<TaskRow> task_rows(const std::vector<PrintTask>& tasks);

// The creation time cell: an age ("Just now", "5m ago", "3h ago", "2d ago") up to a week, then
// the local date ("05/01" within a year, else "2023/11/14"). Unreadable texts are shown as they
// are, or cut to 13 bytes (at a character boundary) and "..." when longer than 16 bytes.
std::string format_create_time(std::string_view text,
                               std::chrono::system_clock::time_point now);
std::string format_create_time(std::string_view text);
// "0.30" for 0.3.
std::string render_size_cell(double size);
// The status cell's text colour: pending/queued #FFC107, processing #007BFF, completed #28A745,
// failed #DC3545, anything else #6C757D.
QColor status_color(std::string_view status);
// Whether the row menu offers "Print Now" and "Cancel" for a status (not for completed jobs).
bool offers_print_now(std::string_view status);

// The columns and rows the table shows, and what a sort does to them.
class PrintTaskTableDelegate {
 public:
  PrintTaskTableDelegate();
  std::vector<TaskColumn> columns;
  std::vector<TaskRow> rows;
  bool sortable_columns = true;

  // "--" past the last column.
  std::string column_title(std::size_t column) const;
  // The cell's text; "--" outside the table or for an unknown key.
  std::string cell_text(std::size_t row, std::size_t column,
                        std::chrono::system_clock::time_point now) const;
  // The state that follows `state` when its header is clicked.
  static SortState next_sort(SortState state);
  // Stores `state` in the column and stably reorders the rows by the column's key. Returns where
  // each row came from: the old position of the row now at each position.
  std::vector<std::size_t> sort_rows(std::size_t column, SortState state);
  // Takes column `from` out and puts it back at `to`.
  void move_column(std::size_t from, std::size_t to);
};

// One row-menu action: what it is and the id of the job it names.
enum class RowAction { OpenDetail, PrintNow, CancelPrint, DuplicateTask, DeleteTask, ChangePrinter, TaskProperties };
std::string_view row_action_name(RowAction action);  // "content_panel::OpenDetail", ...

class TaskTableModel;
class TaskHeader;

class TaskTable : public QTableView {
 public:
  explicit TaskTable(QWidget* parent = nullptr);
  ~TaskTable() override;

  PrintTaskTableDelegate& delegate();
  // Replaces the rows (nothing happens when they are the same as shown). The selected job stays
  // selected, found by its id, and the view keeps its scroll position.
  void set_rows(std::vector<TaskRow> rows);
  // The header click: cycles the column's sort state and sorts.
  void click_sort(std::size_t column);
  // Builds the row menu of the row at `row` (empty past the end).
  void build_context_menu(std::size_t row, QMenu& menu);
  // Receives a chosen row-menu action with the job's id.
  std::function<void(RowAction, std::int64_t)> on_action;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  // Tab, Shift+Tab, Ctrl+Tab and Ctrl+Shift+Tab move the focus to the window's other controls;
  // the arrows move within the table.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Fits the seven columns into the viewport's width; "Document Name" takes what is left. Where
  // they do not fit, titles and cells are elided rather than scrolled.
  void fit_columns();

  TaskTableModel* model_;
  TaskHeader* header_ = nullptr;
  std::set<std::string> user_sized_;  // keys of the columns whose width the user dragged
  bool fitting_ = false;
};

}  // namespace zembrit::ui
