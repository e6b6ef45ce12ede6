#pragma once
// The contrast of two colours, for the window tests that check an edge can be seen.

#include <algorithm>
#include <cmath>

#include <QColor>

namespace zembrit::testing {

// The contrast ratio of two colours as WCAG measures it: 1 (the same) to 21 (black on white).
inline double contrast(QColor a, QColor b) {
  const auto luminance = [](QColor c) {
    const auto channel = [](int value) {
      const double v = value / 255.0;
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace zembrit::testing
