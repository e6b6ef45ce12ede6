#pragma once
// The log targets of the types module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::document {

inline constexpr std::string_view kTarget = "zembrit::types";

}  // namespace zembrit::document
