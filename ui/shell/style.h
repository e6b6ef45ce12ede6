#pragma once
// The window's style: Fusion, with every control's edge and every focus mark drawn in the theme's
// colours so that each stands out at least 3:1 from what lies behind it (Fusion derives its frames
// from the window colour, which leaves them faint on white and invisible on near-black).

class QStyle;

namespace zembrit::ui {

// A new style for QApplication::setStyle (which takes it over).
QStyle* make_style();

}  // namespace zembrit::ui
