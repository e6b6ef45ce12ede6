// What the window draws stands out from what lies behind it, measured on pictures of the controls
// in both themes: every control's edge and every focus mark at least 3:1, every text colour at
// least 4.5:1 (WCAG 2.1). The pictures are kept in <build>/artifacts.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QToolButton>
#include <QTreeView>

#include "shell/assets.h"
#include "shell/qt_test_main.h"
#include "shell/theme.h"
#include "tests/support/contrast.h"
#include "tests/support/temp_dir.h"
#include "views/task_table.h"
#include "views/widgets.h"

namespace zembrit::ui {
namespace {

using zembrit::testing::contrast;

const char* mode_name(ThemeMode mode) { return mode == ThemeMode::Light ? "light" : "dark"; }

void keep(const QImage& image, const std::string& name) {
  const auto dir = zembrit::testing::build_dir() / "artifacts";
  std::filesystem::create_directories(dir);
  image.save(QString::fromStdString((dir / (name + ".png")).string()));
}

// The weakest contrast along a rectangle's edge: for each point of its sides (`corner` pixels
// from each end left out: rounded corners), the best of the pixels 0 to 2 inside the edge against
// the colour 3 pixels outside it. `sides`: top, right, bottom, left.
double edge_contrast(const QImage& image, QRect r, int corner = 4, std::array<bool, 4> sides = {true, true, true, true}) {
  double weakest = 21;
  const auto side = [&](QPoint from, QPoint along, QPoint inward, int length) {
    for (int i = corner; i < length - corner; ++i) {
      const QPoint at = from + along * i;
      const QColor behind = image.pixelColor(at - inward * 3);
      double best = 1;
      for (int depth = 0; depth <= 2; ++depth) best = std::max(best, contrast(image.pixelColor(at + inward * depth), behind));
      weakest = std::min(weakest, best);
    }
  };
  if (sides[0]) side(r.topLeft(), {1, 0}, {0, 1}, r.width());
  if (sides[1]) side(r.topRight(), {0, 1}, {-1, 0}, r.height());
  if (sides[2]) side(r.bottomLeft(), {1, 0}, {0, -1}, r.width());
  if (sides[3]) side(r.topLeft(), {0, 1}, {1, 0}, r.height());
  return weakest;
}

// How many pixels of `region` differ at least 3:1 between the picture without the focus and the
// one with it: the focus mark's pixels that can be seen.
int focus_mark_pixels(const QImage& without, const QImage& with, QRect region) {
  int seen = 0;
  region = region.intersected(with.rect());
  for (int y = region.top(); y <= region.bottom(); ++y)
    for (int x = region.left(); x <= region.right(); ++x)
      if (contrast(without.pixelColor(x, y), with.pixelColor(x, y)) >= 3) ++seen;
  return seen;
}

class ContrastTest : public ::testing::TestWithParam<ThemeMode> {
 protected:
  void SetUp() override { apply_theme(GetParam()); }
  void TearDown() override { apply_theme(ThemeMode::Light); }

  // A window of the theme's background holding `control` with a margin around it.
  struct Scene {
    QWidget window;
    QWidget* control = nullptr;
    QImage shot() {
      QApplication::processEvents();
      return window.grab().toImage();
    }
    QRect rect() const { return QRect(control->mapTo(&window, QPoint(0, 0)), control->size()); }
  };
  std::unique_ptr<Scene> scene(QWidget* control, QSize size) {
    auto s = std::make_unique<Scene>();
    s->window.setAutoFillBackground(true);
    auto* layout = new QHBoxLayout(&s->window);
    layout->setContentsMargins(12, 12, 12, 12);
    control->setFixedSize(size);
    layout->addWidget(control);
    s->control = control;
    // Focus marks show from the start, as in the window.
    mark_focus_from_the_start(&s->window);
    s->window.show();
    QApplication::setActiveWindow(&s->window);
    return s;
  }
};

// The edges of each kind of control the window and its dialogs use.
TEST_P(ContrastTest, EveryControlEdgeStandsOutThreeToOne) {
  struct Case {
    std::string kind;
    std::function<QWidget*()> make;
    QSize size;
    // The edge measured, in the control's coordinates (its whole rectangle when empty).
    QRect edge{};
    int corner = 4;
    std::array<bool, 4> sides{true, true, true, true};
  };
  std::vector<Case> cases = {
      {"button", [] { return new QPushButton("Advanced Options"); }, {160, 30}},
      {"text input", [] {
         auto* input = new QLineEdit("1");
         style_text_input(input);
         return input;
       }, {80, 28}},
      {"plain text input", [] { return new QLineEdit("name.pdf"); }, {160, 28}},
      {"dropdown", [] {
         auto* box = new QComboBox;
         box->addItem("Office Laser");
         style_dropdown(box);
         return box;
       }, {160, 28}},
      {"plain dropdown", [] {
         auto* box = new QComboBox;
         box->addItem("PDF documents (*.pdf)");
         return box;
       }, {200, 28}},
      // The track: 34 x 18 at (5, 5) of the 44 x 28 switch, its straight top and bottom.
      {"off switch", [] { return new Switch("s", ""); }, {44, 28}, QRect(5, 5, 34, 18), 9, {true, false, true, false}},
      {"on switch", [] {
         auto* on = new Switch("s", "");
         on->set_on(true);
         return on;
       }, {44, 28}, QRect(5, 5, 34, 18), 9, {true, false, true, false}},
      {"list", [] { return new QListView; }, {200, 120}},
      {"tree", [] { return new QTreeView; }, {200, 120}},
      {"table", [] { return new QTableView; }, {200, 120}},
  };
  for (const auto& c : cases) {
    auto s = scene(c.make(), c.size);
    // The edge without the focus (the window gives its one control the focus when shown).
    s->control->clearFocus();
    const QImage image = s->shot();
    keep(image, std::string("contrast-") + mode_name(GetParam()) + "-" + c.kind);
    QRect edge = c.edge.isNull() ? s->rect() : c.edge.translated(s->rect().topLeft());
    const double measured = edge_contrast(image, edge, c.corner, c.sides);
    EXPECT_GE(measured, 3.0) << c.kind << " in the " << mode_name(GetParam()) << " theme";
  }
}

// A popup menu's edge against the window behind it.
TEST_P(ContrastTest, APopupMenuHasAnEdge) {
  QMenu menu;
  menu.addAction("Open Details");
  menu.addAction("Print Now");
  menu.popup(QPoint(100, 100));
  QApplication::processEvents();
  const QImage image = menu.grab().toImage();
  keep(image, std::string("contrast-") + mode_name(GetParam()) + "-menu");
  double weakest = 21;
  for (int x = 4; x < image.width() - 4; ++x)
    for (int y : {0, image.height() - 1}) weakest = std::min(weakest, contrast(image.pixelColor(x, y), theme().background));
  for (int y = 4; y < image.height() - 4; ++y)
    for (int x : {0, image.width() - 1}) weakest = std::min(weakest, contrast(image.pixelColor(x, y), theme().background));
  EXPECT_GE(weakest, 3.0) << mode_name(GetParam());
  menu.close();
}

// Focus marks: the settings and theme buttons (tool buttons), a button, a table's current cell
// (on a selected row and on a plain one) and a column header chosen from the keyboard.
TEST_P(ContrastTest, EveryFocusMarkStandsOutThreeToOne) {
  struct Case {
    std::string kind;
    std::function<QWidget*()> make;
    QSize size;
    // Where the focus goes (the control itself when null) and what is done once it has it.
    std::function<QWidget*(QWidget*)> focus_target = [](QWidget* w) { return w; };
  };
  const auto table = [](bool select) {
    return [select] {
      auto* view = new QTableView;
      auto* model = new QStandardItemModel(3, 2, view);
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c) model->setItem(r, c, new QStandardItem(QString("cell %1").arg(r)));
      view->setModel(model);
      view->setSelectionBehavior(QAbstractItemView::SelectRows);
      view->setCurrentIndex(model->index(1, 0));
      if (!select) view->clearSelection();
      return static_cast<QWidget*>(view);
    };
  };
  std::vector<Case> cases = {
      {"tool button", [] {
         auto* button = new QToolButton;
         button->setIcon(icon_at("icons/settings.svg"));
         button->setAutoRaise(true);
         return button;
       }, {32, 32}},
      {"button", [] { return new QPushButton("Print Document"); }, {160, 32}},
      {"current cell of a selected row", table(true), {240, 140}},
      {"current cell", table(false), {240, 140}},
      {"column header", [] {
         auto* view = new TaskTable;
         return static_cast<QWidget*>(view);
       }, {600, 140}, [](QWidget* w) { return static_cast<QWidget*>(static_cast<TaskTable*>(w)->horizontalHeader()); }},
  };
  for (const auto& c : cases) {
    auto s = scene(c.make(), c.size);
    QWidget* target = c.focus_target(s->control);
    target->setFocusPolicy(target->focusPolicy() == Qt::NoFocus ? Qt::StrongFocus : target->focusPolicy());
    s->control->parentWidget()->setFocus();
    const QImage without = s->shot();
    target->setFocus(Qt::TabFocusReason);
    s->window.setAttribute(Qt::WA_KeyboardFocusChange);
    ASSERT_TRUE(target->hasFocus()) << c.kind;
    const QImage with = s->shot();
    EXPECT_TRUE(target->hasFocus()) << c.kind << " lost the focus";
    keep(with, std::string("focus-") + mode_name(GetParam()) + "-" + c.kind);
    const QRect region = QRect(target->mapTo(&s->window, QPoint(0, 0)), target->size());
    // At least as many pixels as a line one pixel wide around a control of 24 x 24.
    EXPECT_GE(focus_mark_pixels(without, with, region), 96) << c.kind << " in the " << mode_name(GetParam()) << " theme";
  }
}

// Text colours against every background they are drawn on.
TEST_P(ContrastTest, TextColoursReadFourAndAHalfToOne) {
  const ThemeColors& c = theme();
  for (const char* status : {"pending", "queued", "processing", "completed", "failed", "canceled"})
    for (const QColor& row : {c.background, c.table_stripe})
      EXPECT_GE(contrast(status_color(status), row), 4.5) << status << " in the " << mode_name(GetParam()) << " theme";
  struct Pair {
    const char* what;
    QColor text, behind;
  } pairs[] = {
      {"muted on the background", c.muted, c.background}, {"muted on the status bar", c.muted, c.status_bar},
      {"muted on the sidebar", c.muted, c.sidebar},       {"muted on the title bar", c.muted, c.title_bar},
      {"green on the status bar", c.green, c.status_bar}, {"red on the status bar", c.red, c.status_bar},
      {"text on the background", c.foreground, c.background},
      {"selected text", QApplication::palette().color(QPalette::HighlightedText),
       QApplication::palette().color(QPalette::Highlight)},
  };
  for (const auto& p : pairs) EXPECT_GE(contrast(p.text, p.behind), 4.5) << p.what << " in the " << mode_name(GetParam()) << " theme";
}

INSTANTIATE_TEST_SUITE_P(Themes, ContrastTest, ::testing::Values(ThemeMode::Light, ThemeMode::Dark));

}  // namespace
}  // namespace zembrit::ui

int main(int argc, char** argv) { return zembrit::ui::run_qt_tests(argc, argv); }
