#pragma once
// The log targets of the database module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::database {

inline constexpr std::string_view kTarget = "zembrit::database";

}  // namespace zembrit::database
