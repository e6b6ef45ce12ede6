#pragma once
// The program's version, from the project's VERSION in the top-level CMakeLists.txt: defined in
// version.cpp, which CMake writes into the build tree from base/version.cpp.in.

#include <string_view>

namespace zembrit {

std::string_view program_version();

}  // namespace zembrit
