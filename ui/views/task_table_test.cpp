// The task table's texts, colours, sort cycle and row menu, and the copies reading.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QHeaderView>
#include <QImage>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include "shell/theme.h"
#include "tests/support/contrast.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"
#include "ui/state/records.h"
#include "views/task_table.h"
#include "views/widgets.h"
#include "shell/qt_test_main.h"

namespace zembrit::ui {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// 2024-06-15 12:00:00 UTC (14:00 in Berlin).
const Clock::time_point kNow = Clock::time_point(seconds(1718452800));

TEST(CreateTime, AgesAndDates) {
  auto ago = [](long s) { return std::to_string(1718452800 - s); };
  const std::pair<std::string, std::string> cases[] = {
      {ago(59), "Just now"},     {ago(60), "1m ago"},        {ago(3599), "59m ago"},
      {ago(3600), "1h ago"},     {ago(86399), "23h ago"},    {ago(86400), "1d ago"},
      {ago(604799), "6d ago"},   {ago(604800), "06/08"},     {ago(31535999), "06/16"},
      {ago(31536000), "2023/06/16"}, {ago(-3600), "Just now"},
      {"1700000000", "11/14"},       // 2023-11-14 23:13:20 in Berlin, within the year
      {"1600000000", "2020/09/13"},
      {"20250101", "1970/08/23"},    // eight digits are seconds too
      {"2024-06-15T11:59:30+00:00", "Just now"},
      {"2024-06-15T10:00:00Z", "2h ago"},
      {"2024-06-15T13:30:00.250+02:00", "30m ago"},  // 11:30 UTC
      {"2024-06-15 13:30", "30m ago"},           // local time, the second layout
      {"2024/06/14 14:00:00", "1d ago"},
      {"06/13/2024 14:00", "2d ago"},            // month first
      {"13/06/2024 14:00", "2d ago"},            // day first (no month 13)
      {"", ""},
      {"abc", "abc"},
      {"abcdefghijklmnop", "abcdefghijklmnop"},  // 16 bytes: as it is
      {"abcdefghijklmnopqrst", "abcdefghijklm..."},
      // The hour skipped when daylight saving time began matches no layout.
      {"2024-03-31 02:30:00", "2024-03-31 02..."},
      // The cut moves back to a character boundary instead of splitting "é" (bytes 12-13).
      {"abcdefghijklé-zzzzzz", "abcdefghijkl..."},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(format_create_time(text, kNow), expected) << text;
}

TEST(Cells, TextsSizesAndBounds) {
  PrintTaskTableDelegate d;
  d.rows = task_rows({PrintTask{7, "Report.pdf", "Office", std::nullopt, "pending", 3, 0.3, "2024-06-15T11:59:30+00:00", std::nullopt},
                      PrintTask{-5, "Neg", "Lab", std::nullopt, "failed", -2, 0, "", "not accepting jobs"}});
  EXPECT_EQ(d.cell_text(0, 0, kNow), "7");
  EXPECT_EQ(d.cell_text(0, 1, kNow), "Report.pdf");
  EXPECT_EQ(d.cell_text(0, 2, kNow), "3");
  EXPECT_EQ(d.cell_text(0, 3, kNow), "0.30");
  EXPECT_EQ(d.cell_text(0, 6, kNow), "Just now");
  EXPECT_EQ(d.cell_text(1, 0, kNow), "-5");  // a negative id or count shows as itself
  EXPECT_EQ(d.cell_text(1, 2, kNow), "-2");
  EXPECT_EQ(d.cell_text(1, 3, kNow), "0.00");
  EXPECT_EQ(d.cell_text(2, 0, kNow), "--");
  EXPECT_EQ(d.cell_text(0, 7, kNow), "--");
  EXPECT_EQ(d.column_title(7), "--");
  EXPECT_EQ(render_size_cell(1.5), "1.50");
}

TEST(Cells, StatusColours) {
  const std::pair<const char*, const char*> cases[] = {
      {"pending", "#ffc107"}, {"queued", "#ffc107"}, {"processing", "#007bff"},
      {"completed", "#28a745"}, {"Completed", "#28a745"}, {"failed", "#dc3545"}, {"canceled", "#6c757d"}};
  // The hues stay; each is darkened (light theme) or lightened (dark) only as far as its text
  // needs to read 4.5:1 on the rows, and kept as it is where it already does.
  for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
    apply_theme(mode);
    for (auto [status, colour] : cases) {
      const QColor part(colour), shown = status_color(status);
      EXPECT_NEAR(shown.hslHueF(), part.hslHueF(), 0.01) << status;
      const bool passes = zembrit::testing::contrast(part, theme().background) >= 4.5 &&
                          zembrit::testing::contrast(part, theme().table_stripe) >= 4.5;
      if (passes) EXPECT_EQ(shown.name().toStdString(), colour) << status;
      else EXPECT_NE(shown.name().toStdString(), colour) << status;
    }
  }
  apply_theme(ThemeMode::Light);
}

TEST(Sorting, CycleIsStableAndResetsTheOtherColumns) {
  TaskTable table;
  std::vector<PrintTask> tasks = {
      {1, "b", "P", {}, "pending", 2, 0.2, "2024-01-03", {}}, {2, "a", "P", {}, "pending", 1, 0.1, "2024-01-02", {}},
      {3, "c", "P", {}, "pending", 2, 0.2, "2024-01-01", {}}, {4, "B", "P", {}, "pending", 3, 0.3, "2024-01-04", {}}};
  table.set_rows(task_rows(tasks));
  auto ids = [&] {
    std::vector<std::int64_t> out;
    for (const auto& r : table.delegate().rows) out.push_back(r.id);
    return out;
  };
  auto sort_of = [&](std::size_t c) { return table.delegate().columns[c].sort; };
  // ID, Printer and Status have no sort.
  for (std::size_t c : {0u, 4u, 5u}) EXPECT_FALSE(sort_of(c)) << c;
  table.click_sort(0);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  // Pages: descending, ascending, default; equal counts keep their order.
  table.click_sort(2);
  EXPECT_EQ(sort_of(2), SortState::Descending);
  EXPECT_EQ(sort_of(6), SortState::Default);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{4, 1, 3, 2}));
  table.click_sort(2);
  EXPECT_EQ(sort_of(2), SortState::Ascending);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{2, 1, 3, 4}));
  table.click_sort(2);
  EXPECT_EQ(sort_of(2), SortState::Default);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{2, 1, 3, 4}));  // default keeps the present order
  // Names byte-wise: capitals first.
  table.click_sort(1);
  table.click_sort(1);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{4, 2, 1, 3}));
  EXPECT_EQ(sort_of(2), SortState::Default);
}

TEST(Columns, MoveKeepsKeysAndWidths) {
  PrintTaskTableDelegate d;
  d.move_column(5, 0);
  EXPECT_EQ(d.columns[0].key, "status");
  EXPECT_EQ(d.columns[0].width, 100);
  EXPECT_EQ(d.columns[1].key, "id");
  d.move_column(9, 0);  // out of range: unchanged
  EXPECT_EQ(d.columns[0].key, "status");
}

TEST(RowMenu, NineEntriesCarryingTheJobId) {
  TaskTable table;
  std::vector<PrintTask> tasks;
  for (int i = 0; i < 5; ++i)
    tasks.push_back({100 + i, "job", "P", {}, i == 4 ? "completed" : "pending", 1, 0.1, "", {}});
  table.set_rows(task_rows(tasks));
  std::vector<std::pair<RowAction, std::int64_t>> chosen;
  table.on_action = [&](RowAction a, std::int64_t id) { chosen.emplace_back(a, id); };
  testing::LogCapture logs;
  QMenu menu;
  table.build_context_menu(3, menu);
  EXPECT_TRUE(logs.contains("Creating context menu for row: 3, task status: pending"));
  EXPECT_TRUE(logs.contains("Adding Print Now menu item for task ID: 103"));
  std::vector<std::string> labels;
  for (QAction* a : menu.actions()) labels.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Details", "-", "Print Now", "Cancel", "Duplicate", "Delete",
                                              "-", "Change Printer", "Properties"}));
  menu.actions()[0]->trigger();
  menu.actions()[2]->trigger();
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0], std::make_pair(RowAction::OpenDetail, std::int64_t{103}));
  EXPECT_EQ(chosen[1], std::make_pair(RowAction::PrintNow, std::int64_t{103}));
  // A completed job offers no "Print Now" / "Cancel"; past the end the menu stays empty.
  QMenu completed;
  table.build_context_menu(4, completed);
  EXPECT_EQ(completed.actions().size(), 7);
  QMenu none;
  table.build_context_menu(5, none);
  EXPECT_TRUE(none.isEmpty());
  // After a sort the menu names the row's own job.
  table.click_sort(1);
  table.click_sort(1);
  QMenu sorted;
  table.build_context_menu(0, sorted);
  sorted.actions()[0]->trigger();
  EXPECT_EQ(chosen.back().second, table.delegate().rows[0].id);
}

// Right-clicks the table's viewport at `point` the way the mouse does (through the window, so Qt
// makes the context menu event itself) and returns the job id that the opened menu's "Open
// Details" names; nothing when no menu opened.
std::optional<std::int64_t> right_click(TaskTable& table, QPoint point) {
  std::optional<std::int64_t> named;
  table.on_action = [&](RowAction action, std::int64_t id) {
    if (action == RowAction::OpenDetail) named = id;
  };
  bool done = false;
  int polls = 0;
  QTimer poll;
  poll.setInterval(10);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
      for (QAction* action : menu->actions())
        if (action->objectName() == "content_panel::OpenDetail") action->trigger();
      menu->close();
      done = true;
    } else if (++polls > 30) {
      done = true;
    }
    if (done) poll.stop();
  });
  poll.start();
  QTest::mouseClick(table.window()->windowHandle(), Qt::RightButton, {},
                    table.viewport()->mapTo(table.window(), point));
  EXPECT_TRUE(zembrit::testing::eventually([&] { return done; }, zembrit::testing::kPatience, [] { QTest::qWait(10); }));
  return named;
}

TEST(RowMenu, ARightClickOpensTheMenuOfTheRowUnderThePointer) {
  QWidget window;
  window.resize(900, 400);
  auto* table = new TaskTable(&window);
  table->setGeometry(0, 0, 900, 400);
  std::vector<PrintTask> tasks;
  for (int i = 0; i < 5; ++i)
    tasks.push_back({200 + i, "job", "P", {}, i == 1 ? "completed" : "pending", 1, 0.1, "", {}});
  table->set_rows(task_rows(tasks));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  for (int row = 0; row < 3; ++row) {
    const QRect cell = table->visualRect(table->model()->index(row, 1));
    for (QPoint point : {cell.center(), QPoint(cell.center().x(), cell.top())}) {
      testing::LogCapture logs;
      EXPECT_EQ(right_click(*table, point), std::optional<std::int64_t>(200 + row))
          << "row " << row << " at y " << point.y();
      EXPECT_TRUE(logs.contains(fmt::format("Creating context menu for row: {}, task status: {}", row,
                                            tasks[static_cast<std::size_t>(row)].status)))
          << "row " << row << " at y " << point.y();
    }
  }
}

// The id of the one selected job; nothing when no row or more than one is selected.
std::optional<std::int64_t> selected_id(const TaskTable* table) {
  const QModelIndexList rows = table->selectionModel()->selectedRows();
  if (rows.size() != 1) return std::nullopt;
  return table->model()->index(rows.front().row(), 0).data().toLongLong();
}

// The selected job stays selected, by its id, when jobs arrive before it or change their status;
// it goes when its job goes.
TEST(Selection, TheSelectedJobStaysSelectedAcrossUpdates) {
  QWidget window;
  window.resize(900, 400);
  auto* table = new TaskTable(&window);
  table->setGeometry(0, 0, 900, 400);
  std::vector<PrintTask> tasks;
  for (int i = 0; i < 5; ++i) tasks.push_back({300 - i, "job", "P", {}, "queued", 1, 0.1, "", {}});
  table->set_rows(task_rows(tasks));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(2, 1)).center());
  ASSERT_EQ(selected_id(table), std::optional<std::int64_t>(298));
  const int y = table->visualRect(table->currentIndex()).y();
  // A new job at the top, another's status changes.
  tasks.insert(tasks.begin(), PrintTask{301, "new", "P", {}, "queued", 1, 0.1, "", std::nullopt});
  tasks[4].status = "completed";
  table->set_rows(task_rows(tasks));
  EXPECT_EQ(selected_id(table), std::optional<std::int64_t>(298));
  EXPECT_EQ(table->currentIndex().row(), 3);
  EXPECT_EQ(table->visualRect(table->currentIndex()).y(), y + table->rowHeight(0)) << "the table scrolled";
  // Its own status changes.
  tasks[3].status = "processing";
  table->set_rows(task_rows(tasks));
  EXPECT_EQ(selected_id(table), std::optional<std::int64_t>(298));
  // It goes.
  tasks.erase(tasks.begin() + 3);
  table->set_rows(task_rows(tasks));
  EXPECT_EQ(selected_id(table), std::nullopt);
}

// A click on a sortable title moves the rows: the selected job (and the current cell) go with its
// row, through the whole cycle of each sortable column.
TEST(Selection, TheSelectedJobStaysSelectedAcrossSorts) {
  QWidget window;
  window.resize(900, 700);
  auto* table = new TaskTable(&window);
  table->setGeometry(0, 0, 900, 700);
  // Newest first, as the task list gives them; pages, names and times in other orders.
  std::vector<PrintTask> tasks;
  for (int i = 0; i < 12; ++i)
    tasks.push_back({40 - i, "Document " + std::to_string(i * 7 % 12), "P", {}, "queued", (40 - i) % 17 + 1,
                     ((40 - i) % 5) * 0.1, "2024-06-" + std::to_string(10 + i * 5 % 12), {}});
  table->set_rows(task_rows(tasks));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(4, 1)).center());
  ASSERT_EQ(selected_id(table), std::optional<std::int64_t>(36));
  QHeaderView* header = table->horizontalHeader();
  // "Pages", "Document Name", "Size(MB)", "Create Time": three clicks each.
  for (int column : {2, 1, 3, 6}) {
    for (int click = 0; click < 3; ++click) {
      QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                        QPoint(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                               header->height() / 2));
      const std::string at = table->model()->headerData(column, Qt::Horizontal).toString().toStdString() +
                             ", click " + std::to_string(click + 1);
      EXPECT_EQ(selected_id(table), std::optional<std::int64_t>(36)) << at;
      ASSERT_TRUE(table->currentIndex().isValid()) << at;
      EXPECT_EQ(table->model()->index(table->currentIndex().row(), 0).data().toLongLong(), 36) << at;
      EXPECT_EQ(table->currentIndex().column(), 1) << at;
    }
  }
  // The sorts do move the job: with "Create Time" descending it is in the fourth row.
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                    QPoint(header->sectionViewportPosition(6) + header->sectionSize(6) / 2, header->height() / 2));
  EXPECT_EQ(table->delegate().columns[6].sort, SortState::Descending);
  EXPECT_EQ(table->selectionModel()->selectedRows().value(0).row(), 3);
  EXPECT_EQ(selected_id(table), std::optional<std::int64_t>(36));
}

TEST(Header, SortIconsOfRightAlignedColumnsSitNextToTheirTitles) {
  QWidget window;
  window.resize(1000, 300);
  auto* table = new TaskTable(&window);
  table->setGeometry(0, 0, 1000, 300);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QHeaderView* header = table->horizontalHeader();
  const QImage image = header->grab().toImage();
  const QColor background = image.pixelColor(header->sectionViewportPosition(0) + 2, 2);
  auto ink = [&](int x) {
    for (int y = 3; y < image.height() - 3; ++y)
      if (std::abs(image.pixelColor(x, y).lightness() - background.lightness()) > 60) return true;
    return false;
  };
  const QFontMetrics metrics(table->model()->headerData(2, Qt::Horizontal, Qt::FontRole).value<QFont>());
  for (int column : {2, 3, 6}) {
    const QString title = table->model()->headerData(column, Qt::Horizontal).toString();
    const int left = header->sectionViewportPosition(column), right = left + header->sectionSize(column) - 1;
    int first = -1;
    for (int x = left + 2; x < right - 2 && first < 0; ++x)
      if (ink(x)) first = x;
    ASSERT_GE(first, 0) << title.toStdString();
    // Nothing but the icon (16 px and a small gap) comes before the right-aligned title.
    EXPECT_GE(first, right - metrics.horizontalAdvance(title) - 16 - 20) << title.toStdString();
    EXPECT_LE(first, right - metrics.horizontalAdvance(title) - 8) << title.toStdString() << ": no icon";
  }
}

TEST(Copies, TextsAndTheLowerBound) {
  const std::pair<const char*, std::int32_t> cases[] = {
      {"3", 3}, {"+3", 3}, {" 3", 1}, {"3 ", 1}, {"", 1}, {"abc", 1}, {"2.5", 1}, {"+", 1},
      {"99999999999", 1}, {"2147483647", 2147483647}, {"0", 1}, {"-5", 1}};
  for (auto [text, copies] : cases) EXPECT_EQ(copies_from_text(text), copies) << text;
  EXPECT_EQ(parse_i32("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_i32("2147483648"), std::nullopt);
}

}  // namespace
}  // namespace zembrit::ui

int main(int argc, char** argv) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return zembrit::ui::run_qt_tests(argc, argv);
}
