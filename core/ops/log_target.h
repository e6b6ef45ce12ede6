#pragma once
// The log targets of the ops module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::ops {

inline constexpr std::string_view kTarget = "zembrit::ops";
// Records and documents handed to scripts log under the types target.
inline constexpr std::string_view kTypesTarget = "zembrit::types";
inline constexpr std::string_view kExecutorTarget = "zembrit::executor";
inline constexpr std::string_view kReactorTarget = "zembrit::reactor";

}  // namespace zembrit::ops
