#pragma once
// The log targets of the winprint module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::winprint {

inline constexpr std::string_view kTarget = "zembrit::winprint";

}  // namespace zembrit::winprint
