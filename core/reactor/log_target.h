#pragma once
// The log targets of the reactor module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::reactor {

inline constexpr std::string_view kTarget = "zembrit::reactor";

}  // namespace zembrit::reactor

namespace zembrit::windows_fix {

inline constexpr std::string_view kTarget = "zembrit::reactor::windows_fix";

}  // namespace zembrit::windows_fix
