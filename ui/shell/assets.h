#pragma once
// The window's file resources. Every icon is an SVG file read at run time from one base folder:
// "Resources" beside the executable's folder in an installed copy, else "assets" under the working
// directory. A path is looked up under the base folder, then under its "assets" subfolder.
//
//   Assets::install(Assets{base});                 // once, at start-up (the program's start-up
//                                                  // chooses the base folder)
//   QIcon i = icon(IconName::Printer);             // tinted with the palette's text colour

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QColor;
class QIcon;

namespace zembrit::ui {

class Assets {
 public:
  explicit Assets(std::filesystem::path base) : base_(std::move(base)) {}

  // The whole file at base/path, else at base/assets/path; nothing when neither reads.
  std::optional<std::string> load(std::string_view path) const;
  // The entry names (not paths) of the folder base/path, else base/assets/path; empty when
  // neither opens. Entries whose names are not valid UTF-8 are skipped.
  std::vector<std::string> list(std::string_view path) const;

  const std::filesystem::path& base() const { return base_; }

  // The process's asset source, which every icon is read through ("assets" until one is
  // installed).
  static void install(Assets assets);
  static const Assets& current();

 private:
  std::filesystem::path base_;
};

// The program's own icons, in declaration order; each is the file "icons/<name>.svg".
enum class IconName : std::uint8_t {
  Printer, PrinterCheck, Scanner, ScanBarcode, Cloud, Cloudy, CloudOff, CloudAlert, CloudDownload,
  File, FileText, FileImage, FilePdf, FileCog, Clipboard, Copy, List, ListTodo, Edit, Trash, Trash2,
  Pause, Play, Clock, RefreshCcw, Filter, LogIn, Database, Sliders, Settings, Settings2, Layers,
  Move, RotateCw, Network, Usb,
};
inline constexpr std::size_t kIconCount = 36;

// "icons/printer.svg" and so on.
std::string_view icon_path(IconName name);

// The icon drawn from the SVG at `path` (an asset path such as "icons/star.svg"), with its strokes
// in `color` (the palette's window text colour when not given). An unreadable file gives a null
// icon. Rendered images are cached per path and colour.
QIcon icon_at(std::string_view path);
QIcon icon_at(std::string_view path, const QColor& color);
QIcon icon(IconName name);
QIcon icon(IconName name, const QColor& color);

}  // namespace zembrit::ui
