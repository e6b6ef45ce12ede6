/*
 * Implements the helpers the views share: a switch that paints its own track, knob and focus ring
 * and reports clicks as requests, a layout that wraps items onto further lines, theme colours for
 * inputs, dropdowns and Qt-drawn file choosers, two event filters for focus marks and Return
 * presses, and small conversions for dropdowns and number text. The switch's stored state is
 * written only by set_on, so a click moves the knob only once the owner calls it. FlowLayout's
 * placing (setGeometry) and measuring (heightForWidth) both go through arrange, so they break
 * lines at the same items.
 */
#include "views/widgets.h"

#include <optional>
#include <string_view>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include "shell/theme.h"

namespace zembrit::ui {

Switch::Switch(const QString& id, const QString& label, QWidget* parent) : QAbstractButton(parent) {
  setObjectName(id);
  setText(label);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(label);
  QObject::connect(this, &QAbstractButton::clicked, this, [this] {
    // A copy: the handler may replace on_click while it runs.
    if (auto handler = on_click) handler(!on_);
  });
}

void Switch::set_on(bool on) {
  // An unchanged state returns early, which skips the repaint and the accessible description
  // update.
  if (on_ == on) return;
  on_ = on;
  setAccessibleDescription(on ? "on" : "off");
  update();
}

QSize Switch::sizeHint() const {
  const int label = text().isEmpty() ? 0 : fontMetrics().horizontalAdvance(text());
  // The 44 pixels hold the 34-pixel track at x 5 plus room for the focus ring on both sides. A
  // 40-pixel label adds 8 + 40, giving 92 by 28.
  return QSize(44 + (label ? 8 + label : 0), 28);
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track(5, (height() - 18) / 2.0, 34, 18);  // room for the focus ring around it
  const ThemeColors& c = theme();
  p.setPen(Qt::NoPen);
  p.setBrush(on_ ? c.primary : c.switch_off);
  p.drawRoundedRect(track, 9, 9);
  // The 14-pixel knob sits 2 pixels inside the track. With the track at 5 to 39, it is drawn at x
  // 23 when on and x 7 when off.
  const double knob_x = on_ ? track.right() - 16 : track.left() + 2;
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(knob_x, track.top() + 2, 14, 14));
  if (hasFocus()) {
    // The focus mark: a ring in the text colour, a gap away from the track. A ring in the primary
    // colour would merge with the track of a switch that is on.
    p.setPen(QPen(c.foreground, 2));
    p.setBrush(Qt::NoBrush);
    // The ring lies 3 pixels outside the track, and its radius of 12 is the track's 9 plus 3, so
    // the corners stay concentric.
    p.drawRoundedRect(track.adjusted(-3, -3, 3, 3), 12, 12);
  }
  if (!text().isEmpty()) {
    p.setPen(palette().color(QPalette::WindowText));
    // The label starts 8 pixels after the track, the same gap sizeHint counts.
    p.drawText(QRectF(track.right() + 8, 0, width() - track.right() - 8, height()),
               Qt::AlignVCenter | Qt::AlignLeft, text());
  }
}

FlowLayout::~FlowLayout() {
  // The layout owns each item given to addItem. takeAt removes an item without deleting it, so the
  // caller then owns it.
  for (QLayoutItem* item : items_) delete item;
}

QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < count() ? items_[std::size_t(index)] : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[std::size_t(index)];
  items_.erase(items_.begin() + index);
  return item;
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

QSize FlowLayout::sizeHint() const {
  // Everything on one line.
  const QMargins m = contentsMargins();
  int width = 0, height = 0, shown = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    // Spacing is counted only between shown items. Three 50-pixel items with a spacing of 6 give
    // 50 + 56 + 56 = 162.
    width += hint.width() + (shown++ ? h_spacing_ : 0);
    height = std::max(height, hint.height());
  }
  return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

QSize FlowLayout::minimumSize() const {
  // The widest single item.
  QSize size;
  // Because arrange can give any item a line of its own, the widest and tallest item bound the
  // minimum. expandedTo takes each dimension's maximum separately.
  for (QLayoutItem* item : items_)
    if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
  int x = area.x(), y = area.y(), line_height = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    // A line wraps only once it already holds an item, so an item wider than the area gets a line
    // alone. With an area 100 wide and a spacing of 6, items of 60 and 50 wrap: 66 + 50 is more
    // than 100.
    if (x > area.x() && x + hint.width() > area.right() + 1) {
      x = area.x();
      y += line_height + v_spacing_;
      line_height = 0;
    }
    if (apply) item->setGeometry(QRect(QPoint(x, y), hint));
    x += hint.width() + h_spacing_;
    line_height = std::max(line_height, hint.height());
  }
  // The height is measured from the rect's top, so it includes both margins. For heightForWidth
  // the rect's height of 0 does not matter.
  return y + line_height - rect.y() + m.bottom();
}

void style_text_input(QLineEdit* input) {
  const ThemeColors& c = theme();
  // The colours are written into the style sheet when it is called, so a later theme change needs
  // another call.
  input->setStyleSheet(QString("QLineEdit { border: 1px solid %1; border-radius: 4px; padding: 2px 6px;"
                               " background: %2; color: %3; }"
                               "QLineEdit:focus { border-color: %4; }")
                           .arg(c.input_border.name(), c.background.name(), c.foreground.name(), c.primary.name()));
}

void style_dropdown(QComboBox* dropdown) {
  // Fusion draws a dropdown's frame in the window colour darkened by 140 %: a window colour that
  // much lighter than the input border gives the frame the input border's colour, and keeps the
  // style's own arrow and focus mark.
  QPalette palette = dropdown->palette();
  palette.setColor(QPalette::Window, theme().input_border.lighter(140));
  dropdown->setPalette(palette);
}

void style_file_chooser(QFileDialog* chooser) {
  // Fusion draws a line edit's frame, as a dropdown's, in the window colour darkened by 140 %.
  for (QLineEdit* input : chooser->findChildren<QLineEdit*>()) {
    QPalette palette = input->palette();
    palette.setColor(QPalette::Window, theme().input_border.lighter(140));
    input->setPalette(palette);
  }
  for (QComboBox* dropdown : chooser->findChildren<QComboBox*>()) style_dropdown(dropdown);
}

namespace {

class FocusMarksFromTheStart : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Show && object == parent())
      static_cast<QWidget*>(object)->setAttribute(Qt::WA_KeyboardFocusChange);
    // The event always passes on, because this filter only sets an attribute.
    return QObject::eventFilter(object, event);
  }
};

class ReturnPressesButtons : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || key->isAutoRepeat()) return false;
    // Any modifier but the keypad's leaves the key alone, so Shift+Return is not taken. Keypad
    // Enter carries the keypad modifier and still counts.
    if (key->modifiers() & ~Qt::KeypadModifier) return false;
    auto* button = qobject_cast<QAbstractButton*>(object);
    // The filter sees the key presses of every object in the application, so it acts only on a
    // focused, enabled button outside a dialog.
    if (!button || !button->hasFocus() || !button->isEnabled() || qobject_cast<QDialog*>(button->window()))
      return false;
    // animateClick shows the pressed look and then emits clicked. Returning true keeps the button
    // from also handling the key.
    button->animateClick();
    return true;
  }
};

}  // namespace

void press_focused_buttons_with_return(QObject* owner) {
  // The filter is parented to `owner` and is deleted with it. Without an application object,
  // nothing is installed.
  if (qApp) qApp->installEventFilter(new ReturnPressesButtons(owner));
}

void mark_focus_from_the_start(QWidget* window) {
  // The filter is parented to the window and lives as long as it does.
  window->installEventFilter(new FocusMarksFromTheStart(window));
}

void FocusLineEdit::focusOutEvent(QFocusEvent* event) {
  QLineEdit::focusOutEvent(event);
  // The base handler runs first, so the line edit has finished losing the focus before the owner
  // hears of it.
  if (on_focus_lost) on_focus_lost();
}

void set_text_color(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  // Both roles are set because labels draw in WindowText and inputs draw in Text.
  palette.setColor(QPalette::Text, color);
  widget->setPalette(palette);
}

void set_font_size(QWidget* widget, double rem, int weight) {
  QFont font = widget->font();
  // One rem is 16 pixels, rounded to the nearest pixel: 0.875 rem gives 14, and 1.25 rem gives 20.
  font.setPixelSize(static_cast<int>(rem * 16 + 0.5));
  font.setWeight(static_cast<QFont::Weight>(weight));
  widget->setFont(font);
}

std::optional<std::size_t> position_of(const std::vector<std::string>& items, const std::string& value) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i] == value) return i;
  return std::nullopt;
}

void fill_dropdown(QComboBox* combo, const std::vector<std::string>& items, std::size_t selected) {
  combo->clear();
  for (const auto& item : items) combo->addItem(QString::fromStdString(item));
  combo->setCurrentIndex(items.empty() ? -1 : static_cast<int>(selected));
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char ch : digits)
    if (ch < '0' || ch > '9') return std::nullopt;
  std::int64_t value = 0;
  for (char ch : digits) {
    value = value * 10 + (ch - '0');
    // The bound of 2147483648 lets "-2147483648" through and stops a long digit string before the
    // 64-bit value can overflow.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  // A positive 2147483648 passed the digit loop and is rejected here.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::int32_t copies_from_text(std::string_view text) {
  auto value = parse_i32(text);
  // "0", "-3", "" and "abc" all give 1, while "12" gives 12.
  if (!value || *value < 1) return 1;
  return *value;
}

}  // namespace zembrit::ui
