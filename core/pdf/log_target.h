#pragma once
// The log targets of the pdf module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::pdf {

inline constexpr std::string_view kTarget = "zembrit::pdf";

}  // namespace zembrit::pdf
