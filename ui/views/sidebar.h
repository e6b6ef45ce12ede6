#pragma once
// The sidebar: the default-preset dropdown at its top, then under "FILTER" the job status filters
// with their counts, the printers (idle and ready first, then busy and printing, then the rest;
// each group by name) and the presets. A click stores the selection in AppState and announces it.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QWidget>

class QComboBox;
class QTreeWidget;
class QTreeWidgetItem;

namespace zembrit {
struct Printer;
}

namespace zembrit::ui {

struct SidebarSelectionEvent;

class SidebarPanel : public QWidget {
 public:
  explicit SidebarPanel(QWidget* parent = nullptr);
  ~SidebarPanel() override;

  void render();
  void set_selection_handler(std::function<void(const SidebarSelectionEvent&)> handler);

  // Clicks on the entries (public for tests).
  void on_filter_clicked(const std::string& filter, std::uint64_t count);
  void select_printer(const std::string& name, const std::string& state);
  void select_preset(const std::string& name, bool is_default);
  // The dropdown's confirmed name: the named preset becomes the default.
  void set_default_preset(const std::optional<std::string>& name);

  void emit_task_filter_changed(const std::string& filter, std::uint64_t count);
  void emit_printer_selected(const std::string& name, const std::string& state);
  void emit_preset_selected(const std::string& name, bool is_default);

  QComboBox* preset_dropdown() const { return preset_dropdown_; }
  QTreeWidget* menu() const { return menu_; }

 private:
  void emit_event(const SidebarSelectionEvent& event);

  std::function<void(const SidebarSelectionEvent&)> handler_;
  QComboBox* preset_dropdown_ = nullptr;
  std::vector<std::string> dropdown_names_;
  int dropdown_theme_ = -1;  // the theme the dropdown's icons were drawn in
  int styled_theme_ = -1;    // the theme of the panel's style sheet
  QTreeWidget* menu_ = nullptr;
  std::string shown_key_;  // the menu's entries, to rebuild it only on change
  std::array<std::int64_t, 4> shown_counts_{};  // the status entries' counts
};

// The printers in sidebar order: "idle"/"ready", then "busy"/"printing", then any other state
// (exact words), each group by name in byte order.
std::vector<Printer> sidebar_printer_order(std::vector<Printer> printers);

}  // namespace zembrit::ui
