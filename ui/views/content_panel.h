#pragma once
// The print task panel: a header card (a printer's status, or a preset with its Printer, Copies
// and Paper Size controls), the "Print Jobs" title row with the job count and the "Print
// Document" button, and the task table. render() does the panel's per-frame work: it drains the
// UI refresh channel, re-reads the jobs every 15 s (monotonic clock), puts fresh rows into the
// table and reloads the controls when the preset behind the header changes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QWidget>

class QComboBox;
class QDialog;
class QLabel;
class QPushButton;

namespace zembrit {
struct PrintPreset;
struct Printer;
}

namespace zembrit::ui {

class FocusLineEdit;
class Switch;
class TaskTable;
struct SidebarSelectionEvent;
enum class RowAction;

inline constexpr std::chrono::seconds kTaskRefreshInterval{15};

class ContentPanel : public QWidget {
 public:
  explicit ContentPanel(QWidget* parent = nullptr);
  ~ContentPanel() override;

  void render();
  void on_sidebar_selection(const SidebarSelectionEvent& event);

  // Handlers of the header controls (the dropdowns' confirmed choices, the copies input's focus
  // loss), public for tests.
  void on_printer_changed(const std::optional<std::string>& printer);
  void on_paper_size_changed(const std::optional<std::string>& paper_size);
  void on_copies_changed();
  void update_controls_from_preset(const PrintPreset& preset);

  // Row menu actions, by the job's id.
  void on_row_action(RowAction action, std::int64_t task_id);
  // After a row action changed a job: the rows and the sidebar's counts are read again.
  void job_changed();
  // A row action's text for the user above the table ("task-notice"); empty hides it.
  void show_job_notice(const std::string& text);
  QLabel* job_notice() const { return job_notice_; }

  // The "AirPrint" switch.
  void on_printer_share_toggled(bool enabled, std::int64_t printer_id, std::string printer_name);
  void on_preset_share_toggled(bool shared, std::int64_t preset_id);

  void open_print_dialog();
  // The header's "Advanced Options": the preset's collate, color, duplex, orientation and quality.
  QDialog* on_advanced_options();
  // A switch whose change failed: its text under the header card until the next switch.
  void show_sharing_error(const std::string& text);

  TaskTable* task_table() const { return table_; }
  QComboBox* printer_dropdown() const { return printer_dropdown_; }
  QComboBox* paper_size_dropdown() const { return paper_size_dropdown_; }
  FocusLineEdit* copies_input() const { return copies_input_; }
  Switch* airprint_switch() const { return airprint_switch_; }
  QPushButton* print_document_button() const { return print_document_; }

 private:
  void show_printer_card(const Printer& printer);
  void show_preset_card(const PrintPreset& preset);
  void hide_card();
  void smart_update();
  void cancel_print(std::int64_t id, const std::string& name);

  std::optional<std::int64_t> last_preset_id_;
  TaskTable* table_ = nullptr;
  QComboBox* printer_dropdown_ = nullptr;
  FocusLineEdit* copies_input_ = nullptr;
  QComboBox* paper_size_dropdown_ = nullptr;

  // The header card.
  QWidget* card_ = nullptr;
  QLabel* card_icon_ = nullptr;
  QLabel* card_dot_ = nullptr;
  QLabel* card_name_ = nullptr;
  Switch* airprint_switch_ = nullptr;
  QWidget* printer_row_ = nullptr;
  QLabel* connection_icon_ = nullptr;
  QLabel* location_ = nullptr;
  QWidget* controls_row_ = nullptr;
  QPushButton* advanced_options_ = nullptr;
  QLabel* sharing_error_ = nullptr;
  QLabel* job_notice_ = nullptr;

  QLabel* count_pill_ = nullptr;
  QPushButton* print_document_ = nullptr;
  int shown_theme_ = -1;
  // What the card's pictures were last drawn for (icon, state colour, theme): a render that
  // shows the same draws none of them again.
  std::string shown_card_pictures_;
};

// The status dot's colour for a printer state (case-insensitive).
QColor printer_state_color(std::string_view state);
// The connection icon's asset path for a device URI.
std::string_view connection_icon_path(const std::optional<std::string>& device_uri);

}  // namespace zembrit::ui
