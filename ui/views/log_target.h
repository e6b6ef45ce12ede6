#pragma once
// The log targets of the views module, shared by its files (one definition under a unity build).

#include <string_view>

namespace zembrit::ui {

inline constexpr std::string_view kContentPanelTarget = "Zembrit::content_panel";
inline constexpr std::string_view kPrintDialogTarget = "Zembrit::print_dialog";
inline constexpr std::string_view kSidebarTarget = "Zembrit::sidebar";
inline constexpr std::string_view kTitleBarTarget = "Zembrit::title_bar";

}  // namespace zembrit::ui
