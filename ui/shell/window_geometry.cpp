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

}  // namespace zembrit::ui
