#pragma once
// The main() of the window's GoogleTest programs: the offscreen platform, one QApplication, the
// built icons as the asset source.

#include <gtest/gtest.h>

#include <QApplication>

#include "shell/assets.h"
#include "tests/support/temp_dir.h"

namespace zembrit::ui {

inline int run_qt_tests(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Assets::install(Assets(zembrit::testing::build_dir() / "Resources"));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace zembrit::ui
