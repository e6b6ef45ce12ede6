#pragma once
// The log targets of the shell module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::ui {

inline constexpr std::string_view kAppTarget = "Zembrit";
// The UI runtime logs under the app state target.
inline constexpr std::string_view kRuntimeTarget = "Zembrit::app_state";

}  // namespace zembrit::ui
