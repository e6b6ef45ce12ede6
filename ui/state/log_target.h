#pragma once
// The log targets of the state module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::ui {

inline constexpr std::string_view kStateTarget = "Zembrit::app_state";

}  // namespace zembrit::ui
