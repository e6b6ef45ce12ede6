#include "shell/style.h"

#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

#include "shell/theme.h"

namespace zembrit::ui {
namespace {

// The colour a control's parts are drawn against: the option's own where it names one (an item
// view's cell), else the window's.
QColor backdrop(const QStyleOption* option) {
  if (const auto* focus = qstyleoption_cast<const QStyleOptionFocusRect*>(option); focus && focus->backgroundColor.isValid())
    return focus->backgroundColor;
  return option->palette.color(QPalette::Window);
}

// The theme's primary colour where it stands out 3:1 from `behind`; else whichever of the text
// and background colours stands out most (on a selected row, which is blue itself).
QColor mark_on(const QColor& behind) {
  const ThemeColors& c = theme();
  if (contrast_ratio(c.primary, behind) >= 3) return c.primary;
  QColor best = c.primary;
  for (const QColor& candidate : {c.primary, c.foreground, c.background})
    if (contrast_ratio(candidate, behind) > contrast_ratio(best, behind)) best = candidate;
  return best;
}

void outline(QPainter* painter, const QRect& rect, const QColor& color, double width, double radius) {
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setPen(QPen(color, width));
  painter->setBrush(Qt::NoBrush);
  const double inset = width / 2;
  painter->drawRoundedRect(QRectF(rect).adjusted(inset, inset, -inset, -inset), radius, radius);
  painter->restore();
}

bool keyboard_focus(const QStyleOption* option) {
  return (option->state & QStyle::State_HasFocus) && (option->state & QStyle::State_KeyboardFocusChange);
}

class ContrastStyle final : public QProxyStyle {
 public:
  ContrastStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element == PE_FrameFocusRect) {
      // A solid ring two pixels wide, in the marking colour that stands out from the cell or
      // window behind it (Fusion's is a thin, half-transparent line).
      outline(painter, option->rect, mark_on(backdrop(option)), 2, 2);
      return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    switch (element) {
      case PE_PanelButtonCommand:
        outline(painter, option->rect, keyboard_focus(option) ? mark_on(backdrop(option)) : theme().input_border,
                keyboard_focus(option) ? 2 : 1, 2);
        break;
      case PE_FrameLineEdit:
        outline(painter, option->rect, option->state & State_HasFocus ? theme().primary : theme().input_border, 1, 2);
        break;
      case PE_PanelMenu:
      case PE_FrameMenu:
      case PE_FrameWindow:
        outline(painter, option->rect, theme().input_border, 1, 0);
        break;
      case PE_Frame:
        // Scroll areas' frames: lists, trees and tables (the file chooser's list and side panel).
        if (qstyleoption_cast<const QStyleOptionFrame*>(option)) outline(painter, option->rect, theme().input_border, 1, 0);
        break;
      default:
        break;
    }
  }

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget) const override {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    if (control == CC_ComboBox) {
      const bool focused = option->state & State_HasFocus;
      outline(painter, option->rect, focused ? theme().primary : theme().input_border, 1, 2);
    }
  }
};

}  // namespace

QStyle* make_style() { return new ContrastStyle; }

}  // namespace zembrit::ui
