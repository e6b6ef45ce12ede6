#pragma once
// The log targets of the context module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit {

inline constexpr std::string_view kContextTarget = "zembrit::context";

}  // namespace zembrit
