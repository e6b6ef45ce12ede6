#pragma once
// The log targets of the executor module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::executor {

inline constexpr std::string_view kTarget = "zembrit::executor";
// Records and documents handed to scripts log under the types target.
inline constexpr std::string_view kTypesTarget = "zembrit::types";

}  // namespace zembrit::executor
