#pragma once
// Where the main window opens: 0.85 of the primary screen's width and height, each at most
// 1080 x 720 logical pixels, centred on the screen; 1080 x 720 at 0, 0 without a screen.

#include <optional>

#include <QRect>
#include <QRectF>
#include <QSize>

namespace zembrit::ui {

inline constexpr double kMainWindowScreenFraction = 0.85;
inline constexpr QSize kMainWindowMaxSize{1080, 720};
inline constexpr QSize kMainWindowMinSize{960, 480};

// The window's bounds for a primary screen of `screen` bounds (logical pixels), fractions kept.
// The minimum size is not applied here.
QRectF main_window_bounds(std::optional<QRectF> screen);

// The smallest the window may be made on a screen whose available area is `available`: the minimum
// size, but never more than 0.95 of the area, so that the window and its frame fit a small screen
// (800 x 600) and every control stays in reach.
QSize main_window_minimum(std::optional<QRectF> available);

// Where the window opens on a screen whose available area (the screen less its panels) is
// `available`: main_window_bounds of that area, grown to main_window_minimum, centred in the area
// and wholly inside it.
QRect main_window_placement(std::optional<QRectF> available);

}  // namespace zembrit::ui
