#pragma once
// What the sidebar announces when the user picks an entry.

#include <cstdint>
#include <string>
#include <variant>

namespace zembrit::ui {

struct TaskFilterChanged {
  std::string filter_type;  // "All", "Pending", "Queued", "Completed"
  std::uint64_t expected_count = 0;
  bool operator==(const TaskFilterChanged&) const = default;
};
struct PrinterSelected {
  std::string printer_name;
  std::string printer_state;
  bool operator==(const PrinterSelected&) const = default;
};
struct PresetSelected {
  std::string preset_name;
  bool is_default = false;
  bool operator==(const PresetSelected&) const = default;
};

struct SidebarSelectionEvent {
  std::variant<TaskFilterChanged, PrinterSelected, PresetSelected> value;
  bool operator==(const SidebarSelectionEvent&) const = default;
};

// `TaskFilterChanged { filter_type: "Pending", expected_count: 3 }` and so on.
std::string debug_text(const SidebarSelectionEvent& event);

}  // namespace zembrit::ui
