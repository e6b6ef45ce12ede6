#include "shell/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>
#include <QWidget>

namespace zembrit::ui {
namespace {

ThemeMode g_mode = ThemeMode::Light;
ThemeColors g_colors = theme_colors(ThemeMode::Light);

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
  p.setColor(QPalette::Highlight, c.primary);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Mid, c.border);
  p.setColor(QPalette::Dark, c.border.darker(130));
  p.setColor(QPalette::Light, c.background.lighter(110));
  p.setColor(QPalette::Disabled, QPalette::Text, c.muted);
  p.setColor(QPalette::Disabled, QPalette::WindowText, c.muted);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, c.muted);
  return p;
}

void repaint_all() {
  if (!qApp) return;
  QApplication::setPalette(palette_for(g_colors));
  for (QWidget* w : QApplication::topLevelWidgets()) w->update();
}

}  // namespace

ThemeColors theme_colors(ThemeMode mode) {
  if (mode == ThemeMode::Dark) {
    return ThemeColors{
        .background = QColor("#0a0a0a"), .foreground = QColor("#fafafa"),
        .muted = QColor("#a3a3a3"), .border = QColor("#262626"), .input_border = QColor("#525252"),
        .switch_off = QColor("#525252"), .primary = QColor("#3b82f6"),
        .title_bar = QColor("#171717"), .status_bar = QColor("#171717"),
        .sidebar = QColor("#111111"), .sidebar_foreground = QColor("#e5e5e5"),
        .sidebar_border = QColor("#262626"), .sidebar_active = QColor("#262626"),
        .green = QColor("#22c55e"), .sky = QColor("#38bdf8"), .red = QColor("#ef4444"),
        .yellow = QColor("#facc15"), .idle = QColor("#38bdf8"), .table_stripe = QColor("#141414")};
  }
  return ThemeColors{
      .background = QColor("#ffffff"), .foreground = QColor("#0a0a0a"),
      .muted = QColor("#737373"), .border = QColor("#e5e5e5"), .input_border = QColor("#a3a3a3"),
      .switch_off = QColor("#c7c7c7"), .primary = QColor("#2563eb"),
      .title_bar = QColor("#f5f5f5"), .status_bar = QColor("#f5f5f5"),
      .sidebar = QColor("#fafafa"), .sidebar_foreground = QColor("#171717"),
      .sidebar_border = QColor("#e5e5e5"), .sidebar_active = QColor("#e5e5e5"),
      .green = QColor("#16a34a"), .sky = QColor("#0284c7"), .red = QColor("#dc2626"),
      .yellow = QColor("#ca8a04"), .idle = QColor("#0284c7"), .table_stripe = QColor("#f7f7f7")};
}

ThemeMode theme_mode() { return g_mode; }
const ThemeColors& theme() { return g_colors; }

void apply_theme(ThemeMode mode) {
  g_mode = mode;
  g_colors = theme_colors(mode);
  if (qApp) QApplication::setStyle(QStyleFactory::create("Fusion"));
  repaint_all();
}

}  // namespace zembrit::ui
