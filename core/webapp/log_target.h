#pragma once
// The log targets of the webapp module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::webapp {

inline constexpr std::string_view kTarget = "zembrit::webapp";
// The IPP printer server logs under the printer target.
inline constexpr std::string_view kIppTarget = "zembrit::printer";

}  // namespace zembrit::webapp
