#pragma once
// The log targets of the printer module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::printer {

inline constexpr std::string_view kTarget = "zembrit::printer";

}  // namespace zembrit::printer
