#pragma once
// Small widgets the views share: an on/off switch, a text input that reports losing the focus, and
// a text label with a fixed colour.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QAbstractButton>
#include <QLayout>
#include <QLineEdit>

class QComboBox;
class QFileDialog;
class QLabel;

namespace zembrit::ui {

// A switch drawn as a track with a knob and a label beside it. A click does not flip it: it
// reports the requested state, and the owner shows the stored state with set_on.
class Switch : public QAbstractButton {
 public:
  Switch(const QString& id, const QString& label, QWidget* parent = nullptr);
  bool is_on() const { return on_; }
  void set_on(bool on);
  std::function<void(bool requested)> on_click;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool on_ = false;
};

// A line edit whose owner hears when it loses the keyboard focus.
class FocusLineEdit : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;
  std::function<void()> on_focus_lost;

 protected:
  void focusOutEvent(QFocusEvent* event) override;
};

// A row of widgets that wraps onto further lines when it is narrower than their widths together,
// so a narrow window neither cuts them nor takes room from its neighbours.
class FlowLayout : public QLayout {
 public:
  FlowLayout(int horizontal_spacing, int vertical_spacing) : h_spacing_(horizontal_spacing), v_spacing_(vertical_spacing) {}
  ~FlowLayout() override;
  void addItem(QLayoutItem* item) override { items_.push_back(item); }
  int count() const override { return int(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
  void setGeometry(const QRect& rect) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;

 private:
  // Places the items line by line in `rect` (when `apply`) and returns the height they need.
  int arrange(const QRect& rect, bool apply) const;
  std::vector<QLayoutItem*> items_;
  int h_spacing_, v_spacing_;
};

// Gives a text input a 1-pixel frame in the active theme's input border colour.
void style_text_input(QLineEdit* input);
// Gives a dropdown a frame in the input border colour, as the text inputs have, where the dark
// theme's Fusion outline would be drawn nearly black on black.
void style_dropdown(QComboBox* dropdown);
// Gives the text inputs and dropdowns of a file chooser that Qt draws itself (where the platform
// has no native one) the same frame, which Fusion would draw in its window colour darkened: no
// edge at all on the dark theme's near-black. A native chooser has none of them and is left alone.
void style_file_chooser(QFileDialog* chooser);

void set_text_color(QWidget* widget, const QColor& color);

// Makes the window's focused control show its focus mark from the moment the window is shown.
// The style draws focus marks only in a window whose focus a key has moved, and Qt forgets that
// at every show: the window is marked as such again each time it is shown.
void mark_focus_from_the_start(QWidget* window);
// Return and Enter press the focused button of any window but a dialog (which gives them to its
// default button), as Space does: Qt's buttons take only Space outside dialogs. The filter lives
// as long as `owner`.
void press_focused_buttons_with_return(QObject* owner);

// The first position of `value` in `items` (byte for byte), if any.
std::optional<std::size_t> position_of(const std::vector<std::string>& items, const std::string& value);
// Replaces a dropdown's items and selects `selected` (nothing for an empty list).
void fill_dropdown(QComboBox* combo, const std::vector<std::string>& items, std::size_t selected);
void set_font_size(QWidget* widget, double rem, int weight = 400);

// A signed 32-bit decimal number with an optional "+" or "-" and digits only.
std::optional<std::int32_t> parse_i32(std::string_view text);
// The copies a text stands for: a number below 1, or no number, is 1.
std::int32_t copies_from_text(std::string_view text);

}  // namespace zembrit::ui
