#pragma once
// The log targets of the startup module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::startup {

inline constexpr std::string_view kTarget = "zembrit";

}  // namespace zembrit::startup
