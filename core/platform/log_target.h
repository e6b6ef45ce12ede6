#pragma once
// The log targets of the platform module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::platform {

inline constexpr std::string_view kTarget = "zembrit::platform";

}  // namespace zembrit::platform
