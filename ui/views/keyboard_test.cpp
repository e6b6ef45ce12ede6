// The window's controls from the keyboard alone, under the offscreen platform.
#include <vector>

#include <gtest/gtest.h>

#include <QDialog>
#include <QHeaderView>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "shell/qt_test_main.h"
#include "ui/state/records.h"
#include "views/task_table.h"
#include "views/widgets.h"

namespace zembrit::ui {
namespace {

// Return and Enter press a focused button of the window as Space does; in a dialog they stay the
// dialog's (its default button).
TEST(Keyboard, ReturnPressesTheFocusedButton) {
  QMainWindow window;
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  auto* push = new QPushButton("Print Document");
  auto* tool = new QToolButton;
  auto* toggle = new Switch("airprint-switch", "AirPrint");
  layout->addWidget(push);
  layout->addWidget(tool);
  layout->addWidget(toggle);
  window.setCentralWidget(central);
  press_focused_buttons_with_return(&window);
  int pushed = 0, tooled = 0, toggled = 0;
  QObject::connect(push, &QPushButton::clicked, [&] { ++pushed; });
  QObject::connect(tool, &QToolButton::clicked, [&] { ++tooled; });
  toggle->on_click = [&](bool) { ++toggled; };
  window.show();
  QApplication::setActiveWindow(&window);
  for (QAbstractButton* button : std::vector<QAbstractButton*>{push, tool, toggle}) {
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(button->hasFocus());
    QTest::keyClick(button, Qt::Key_Return);
    QTest::keyClick(button, Qt::Key_Enter, Qt::KeypadModifier);
  }
  QTRY_COMPARE(pushed, 2);
  QTRY_COMPARE(tooled, 2);
  QTRY_COMPARE(toggled, 2);

  // A dialog's buttons are left to the dialog: Return presses its default button once.
  QDialog dialog(&window);
  auto* dialog_layout = new QVBoxLayout(&dialog);
  auto* other = new QPushButton("Cancel");
  other->setAutoDefault(false);
  auto* ok = new QPushButton("Print");
  ok->setDefault(true);
  dialog_layout->addWidget(other);
  dialog_layout->addWidget(ok);
  int others = 0, oks = 0;
  QObject::connect(other, &QPushButton::clicked, [&] { ++others; });
  QObject::connect(ok, &QPushButton::clicked, [&] { ++oks; });
  dialog.show();
  QApplication::setActiveWindow(&dialog);
  other->setFocus(Qt::TabFocusReason);
  QTest::keyClick(other, Qt::Key_Return);
  QTRY_COMPARE(oks, 1);
  EXPECT_EQ(others, 0);
}

// The column headers take the focus with Tab; the arrows choose a column and Return or Space sorts
// by it as a click does.
TEST(Keyboard, TheColumnHeadersSortFromTheKeyboard) {
  TaskTable table;
  std::vector<PrintTask> tasks = {{1, "b", "P", {}, "pending", 2, 0.2, "2024-01-03", {}},
                                  {2, "a", "P", {}, "pending", 1, 0.1, "2024-01-02", {}},
                                  {3, "c", "P", {}, "pending", 3, 0.3, "2024-01-01", {}}};
  table.set_rows(task_rows(tasks));
  table.resize(800, 300);
  table.show();
  QApplication::setActiveWindow(&table);
  QHeaderView* header = table.horizontalHeader();
  EXPECT_TRUE(header->focusPolicy() & Qt::TabFocus);
  header->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(header->hasFocus());
  const auto ids = [&] {
    std::vector<std::int64_t> out;
    for (const auto& r : table.delegate().rows) out.push_back(r.id);
    return out;
  };
  // Pages is the third column: Right twice, then Return sorts it descending, Space ascending.
  QTest::keyClick(header, Qt::Key_Right);
  QTest::keyClick(header, Qt::Key_Right);
  QTest::keyClick(header, Qt::Key_Return);
  EXPECT_EQ(table.delegate().columns[2].sort, SortState::Descending);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{3, 1, 2}));
  QTest::keyClick(header, Qt::Key_Space);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{2, 1, 3}));
  // Home goes back to the first column, End to the last, and nothing passes the ends.
  QTest::keyClick(header, Qt::Key_End);
  QTest::keyClick(header, Qt::Key_Right);
  QTest::keyClick(header, Qt::Key_Home);
  QTest::keyClick(header, Qt::Key_Left);
  QTest::keyClick(header, Qt::Key_Right);
  QTest::keyClick(header, Qt::Key_Return);
  EXPECT_EQ(table.delegate().columns[1].sort, SortState::Descending) << "Document Name, the second column";
}

}  // namespace
}  // namespace zembrit::ui

int main(int argc, char** argv) { return zembrit::ui::run_qt_tests(argc, argv); }
