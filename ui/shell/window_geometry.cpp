/*
 * Works out where the main window opens and how small it may get. main_window_bounds scales the
 * screen by the fraction, caps it at the maximum size and centres it. main_window_minimum caps the
 * minimum size at 95% of the available area. main_window_placement combines the two: it grows the
 * bounds to that minimum, then centres them in the area, or pins an edge to the area's start where
 * they fill it.
 */
#include "shell/window_geometry.h"

#include <algorithm>

namespace zembrit::ui {

QRectF main_window_bounds(std::optional<QRectF> screen) {
  if (!screen) return QRectF(0, 0, kMainWindowMaxSize.width(), kMainWindowMaxSize.height());
  const double width = std::min(kMainWindowScreenFraction * screen->width(),
                                double(kMainWindowMaxSize.width()));
  const double height = std::min(kMainWindowScreenFraction * screen->height(),
                                 double(kMainWindowMaxSize.height()));
  return QRectF(screen->x() + screen->width() / 2 - width / 2,
                screen->y() + screen->height() / 2 - height / 2, width, height);
}

QSize main_window_minimum(std::optional<QRectF> available) {
  if (!available) return kMainWindowMinSize;
  const QSize room(int(available->width() * 0.95), int(available->height() * 0.95));
  return kMainWindowMinSize.boundedTo(room);
}

QRect main_window_placement(std::optional<QRectF> available) {
  QRect bounds = main_window_bounds(available).toRect();
  bounds.setSize(bounds.size().expandedTo(main_window_minimum(available)));
  if (!available) return bounds;
  const QRect area = available->toRect();
  // For an 800 x 600 area at 0, 0, the bounds are 680 x 510. The minimum is 760 x 480, so the
  // bounds grow to 760 x 510, and x = (800 - 760) / 2 = 20.
  const int x = bounds.width() >= area.width() ? area.x() : area.x() + (area.width() - bounds.width()) / 2;
  const int y = bounds.height() >= area.height() ? area.y() : area.y() + (area.height() - bounds.height()) / 2;
  bounds.moveTo(x, y);
  return bounds;
}

}  // namespace zembrit::ui
