#pragma once
// The window's light and dark themes: a QPalette on the Fusion style plus the named colours the
// views draw with (status colours, borders, the sidebar's roles).

#include <initializer_list>

#include <QColor>

namespace zembrit::ui {

enum class ThemeMode { Light, Dark };

struct ThemeColors {
  QColor background;
  QColor foreground;       // normal text
  QColor muted;            // secondary text
  QColor border;
  QColor input_border;     // the edge of every control (inputs, buttons, menus, lists): 3:1 at least
  QColor switch_off;       // the track of a switch that is off
  QColor primary;
  QColor title_bar;
  QColor status_bar;
  QColor sidebar;
  QColor sidebar_foreground;
  QColor sidebar_border;
  QColor sidebar_active;
  QColor green;            // status colours
  QColor sky;
  QColor red;
  QColor yellow;
  QColor idle;             // an idle printer's check icon
  QColor table_stripe;
};

// The contrast of two colours as WCAG 2.1 measures it: 1 (the same) to 21 (black on white).
double contrast_ratio(const QColor& a, const QColor& b);
// `color` of the same hue, darkened or lightened just enough to stand out `ratio`:1 from each of
// `behind` (the row colours of a table, say); `color` itself where it already does.
QColor readable_on(const QColor& color, std::initializer_list<QColor> behind, double ratio = 4.5);

// The colours of a mode.
ThemeColors theme_colors(ThemeMode mode);
// The active theme.
ThemeMode theme_mode();
const ThemeColors& theme();
// Switches the application's style, palette and colours to `mode` and repaints every widget.
void apply_theme(ThemeMode mode);

}  // namespace zembrit::ui
