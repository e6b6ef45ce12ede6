#pragma once
// The log targets of the cloudprint module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::cloudprint {

inline constexpr std::string_view kTarget = "zembrit::cloudprint";

}  // namespace zembrit::cloudprint
