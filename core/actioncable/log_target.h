#pragma once
// The log targets of the actioncable module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::actioncable {

inline constexpr std::string_view kTarget = "zembrit::actioncable";

}  // namespace zembrit::actioncable
