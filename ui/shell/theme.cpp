/*
 * Keeps the active theme in two file-level globals that theme() and theme_mode() read. apply_theme
 * replaces both, installs a new style from make_style when a QApplication exists, then builds a
 * palette from the new colours and sets it application-wide. contrast_ratio computes the WCAG
 * luminance ratio, and readable_on uses it to shift a colour's HSL lightness in 1% steps until it
 * stands out from every given backdrop. Because theme() returns a reference to the global, holders
 * of that reference see the new values after apply_theme.
 */
#include "shell/theme.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QPalette>
#include <QWidget>

#include "shell/style.h"

namespace zembrit::ui {
namespace {

// The light colours are set up at static initialisation, so theme() has values before apply_theme
// is first called.
ThemeMode g_mode = ThemeMode::Light;
ThemeColors g_colors = theme_colors(ThemeMode::Light);

// Base and Button share the window colour, and the Disabled group greys text with the muted
// colour. Mid, Dark and Light are derived from the border and background, for example the border
// darkened to 130%.
QPalette palette_for(const ThemeColors& c) {
  QPalette p;
  p.setColor(QPalette::Window, c.background);
  p.setColor(QPalette::WindowText, c.foreground);
  p.setColor(QPalette::Base, c.background);
  p.setColor(QPalette::AlternateBase, c.table_stripe);
  p.setColor(QPalette::Text, c.foreground);
  p.setColor(QPalette::Button, c.background);
  p.setColor(QPalette::ButtonText, c.foreground);
  p.setColor(QPalette::ToolTipBase, c.background);
  p.setColor(QPalette::ToolTipText, c.foreground);
  p.setColor(QPalette::PlaceholderText, c.muted);
  // White text on the selection stands out 4.5:1 in both themes: the dark theme's lighter
  // primary colour would not.
  p.setColor(QPalette::Highlight, QColor("#2563eb"));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Mid, c.border);
  p.setColor(QPalette::Dark, c.border.darker(130));
  p.setColor(QPalette::Light, c.background.lighter(110));
  p.setColor(QPalette::Disabled, QPalette::Text, c.muted);
  p.setColor(QPalette::Disabled, QPalette::WindowText, c.muted);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, c.muted);
  return p;
}

// Without a QApplication nothing is done. Otherwise the palette comes from g_colors, so it must
// already hold the new theme, and update() schedules a repaint of each top-level window.
void repaint_all() {
  if (!qApp) return;
  QApplication::setPalette(palette_for(g_colors));
  for (QWidget* w : QApplication::topLevelWidgets()) w->update();
}

}  // namespace

// Each sRGB channel is linearised, then weighted into relative luminance, and the ratio is taken
// lighter over darker, so argument order does not matter. Black against white gives (1 + 0.05) /
// (0 + 0.05) = 21, and a colour against itself gives 1.
double contrast_ratio(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readable_on(const QColor& color, std::initializer_list<QColor> behind, double ratio) {
  const auto passes = [&](const QColor& c) {
    return std::all_of(behind.begin(), behind.end(), [&](const QColor& b) { return contrast_ratio(c, b) >= ratio; });
  };
  // With an empty list, all_of holds vacuously, so the colour is returned before the first
  // backdrop is dereferenced.
  if (passes(color) || behind.size() == 0) return color;
  // Towards black on a light backdrop, towards white on a dark one: the first lightness that passes.
  const bool darken = contrast_ratio(*behind.begin(), Qt::black) > contrast_ratio(*behind.begin(), Qt::white);
  float h, s, l, a;
  color.getHslF(&h, &s, &l, &a);
  // Darkening with lightness 0.6, step 10 tries 0.6 × 0.9 = 0.54; lightening from 0.6 tries 0.6 +
  // 0.4 × 0.1 = 0.64. At step 100 the lightness reaches 0 or 1. If even that fails (backdrops on
  // both sides), pure black or white is returned.
  for (int step = 1; step <= 100; ++step) {
    const float shifted = darken ? l * (1 - step / 100.0f) : l + (1 - l) * (step / 100.0f);
    const QColor c = QColor::fromHslF(h, s, shifted, a);
    if (passes(c)) return c;
  }
  return darken ? QColor(Qt::black) : QColor(Qt::white);
}

// Returns a fresh set of colours each time: Dark gets its own table, and any other mode gets the
// light one.
ThemeColors theme_colors(ThemeMode mode) {
  if (mode == ThemeMode::Dark) {
    return ThemeColors{
        .background = QColor("#0a0a0a"), .foreground = QColor("#fafafa"),
        .muted = QColor("#a3a3a3"), .border = QColor("#262626"), .input_border = QColor("#737373"),
        .switch_off = QColor("#737373"), .primary = QColor("#3b82f6"),
        .title_bar = QColor("#171717"), .status_bar = QColor("#171717"),
        .sidebar = QColor("#111111"), .sidebar_foreground = QColor("#e5e5e5"),
        .sidebar_border = QColor("#262626"), .sidebar_active = QColor("#262626"),
        .green = QColor("#22c55e"), .sky = QColor("#38bdf8"), .red = QColor("#f05252"),
        .yellow = QColor("#facc15"), .idle = QColor("#38bdf8"), .table_stripe = QColor("#141414")};
  }
  return ThemeColors{
      .background = QColor("#ffffff"), .foreground = QColor("#0a0a0a"),
      .muted = QColor("#666666"), .border = QColor("#e5e5e5"), .input_border = QColor("#858585"),
      .switch_off = QColor("#858585"), .primary = QColor("#2563eb"),
      .title_bar = QColor("#f5f5f5"), .status_bar = QColor("#f5f5f5"),
      .sidebar = QColor("#fafafa"), .sidebar_foreground = QColor("#171717"),
      .sidebar_border = QColor("#e5e5e5"), .sidebar_active = QColor("#e5e5e5"),
      .green = QColor("#15803d"), .sky = QColor("#0369a1"), .red = QColor("#b91c1c"),
      .yellow = QColor("#a16207"), .idle = QColor("#0284c7"), .table_stripe = QColor("#f7f7f7")};
}

ThemeMode theme_mode() { return g_mode; }
const ThemeColors& theme() { return g_colors; }

// The globals change before the style and palette are built, since repaint_all reads g_colors.
// QApplication::setStyle takes over the new style. Without an application, only the globals
// change.
void apply_theme(ThemeMode mode) {
  g_mode = mode;
  g_colors = theme_colors(mode);
  if (qApp) QApplication::setStyle(make_style());
  repaint_all();
}

}  // namespace zembrit::ui
