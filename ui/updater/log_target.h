#pragma once
// The log targets of the updater module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::updater {

inline constexpr std::string_view kTarget = "Zembrit::updater";

}  // namespace zembrit::updater
