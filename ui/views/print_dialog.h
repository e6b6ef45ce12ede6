#pragma once
// The modal print dialog: printer, preset, file, paper size, copies and three switches, then
// "Cancel" or "Print". It opens with the preset last chosen in it, else the default preset, else
// the current values; "Print" stores the file in the blob store, saves a "pending" job from "ui",
// announces it and queues it, on the UI runtime.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

class QComboBox;
class QFileDialog;
class QLabel;
class QLineEdit;

namespace zembrit {
struct PrintPreset;
}

namespace zembrit::ui {

class Switch;
struct JobSubmission;

// Chooses one file to print (a native dialog in the program; tests replace it). Arguments: the
// parent, the title and the filters ("PDF documents (*.pdf)" ...). Nothing: cancelled.
using FileChooser = std::function<std::optional<std::filesystem::path>(
    QWidget*, const QString& title, const QStringList& filters)>;
void set_file_chooser(FileChooser chooser);
// The chooser the program shows unless a test replaces it: one existing file, the platform's own
// dialog where there is one, else Qt's with its fields framed as the program's (style_file_chooser).
std::unique_ptr<QFileDialog> make_file_chooser(QWidget* parent, const QString& title, const QStringList& filters);

// What "Print" hands to the submission.
struct PrintRequest {
  std::filesystem::path file;
  std::string file_url;  // the file's URL text
  std::string printer;
  std::string preset;
  std::string paper_size;
  std::int32_t copies = 1;
  bool collate = false, color = false, duplex = false;
};

class PrintDialog : public QDialog {
 public:
  // Opens the dialog over `parent` (not waiting for it to close) and returns it.
  static PrintDialog* open(QWidget* parent);
  // The open dialog, if any.
  static PrintDialog* current();

  explicit PrintDialog(QWidget* parent);
  ~PrintDialog() override;

  void choose_file();
  void on_preset_selected(const std::optional<std::string>& name);
  void on_cancel();
  void print();
  // "Save": asks for a name ("save-preset-dialog": "preset-name-input", "accept") and keeps the
  // dialog's choices as that preset (a new one, or the options of the one of that name).
  QDialog* on_save_preset();
  // The store behind it: the dialog's printer, paper size, copies and switches as preset `name`.
  // Fails with a text for the user.
  Result<> save_as_preset(const std::string& name);

  const std::optional<std::filesystem::path>& selected_file() const { return selected_file_; }
  bool collated() const { return collated_; }
  bool color() const { return color_; }
  bool duplex() const { return duplex_; }

 private:
  std::optional<std::filesystem::path> selected_file_;
  bool collated_ = false, color_ = false, duplex_ = false;
  QComboBox* printer_dropdown_ = nullptr;
  QComboBox* preset_dropdown_ = nullptr;
  QComboBox* paper_size_dropdown_ = nullptr;
  QLineEdit* copies_input_ = nullptr;
  QLabel* file_label_ = nullptr;
  QLabel* preset_message_ = nullptr;
};

// The submission: blob store, printer and preset lookup, save, announcement, queue. A failed
// queue send marks the saved job failed with the error.
boost::asio::awaitable<void> submit_print_job(JobSubmission deps, PrintRequest request);

// The first preset of that exact name.
std::optional<PrintPreset> find_preset_by_name(std::vector<PrintPreset> presets, const std::string& name);

}  // namespace zembrit::ui
