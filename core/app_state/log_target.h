#pragma once
// The log targets of the app_state module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::app_state {

inline constexpr std::string_view kTarget = "Zembrit::app_state";

}  // namespace zembrit::app_state
