/*
 * Reads asset files and folder listings under an installed base folder, falling back to its
 * "assets" subfolder. It keeps one process-wide Assets behind a mutex, created lazily when none is
 * installed. Icons are looked up by name in a fixed path table, loaded through Assets::current(),
 * recoloured by text substitution, rendered at four sizes and cached per path and colour.
 */
#include "shell/assets.h"

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSvgRenderer>

#include "base/utf8.h"

namespace zembrit::ui {
namespace {

// Gives nothing for a missing path, a path that is not a regular file, a failed open or a read
// error. An empty file gives an empty string, which still counts as found.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return data;
}

// Gives nothing only when the folder cannot be opened. An error partway through stops the listing
// and returns the names gathered so far, in the order the directory iterator yields them.
std::optional<std::vector<std::string>> list_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().native();
    // Names that are not valid UTF-8 are skipped rather than returned.
    if (!utf8::valid(name)) continue;
    names.push_back(std::move(name));
  }
  return names;
}

// Guards g_assets for install and current; it holds the installed Assets, or the default made on
// first use.
std::mutex g_assets_mutex;
std::unique_ptr<Assets> g_assets;

}  // namespace

std::optional<std::string> Assets::load(std::string_view path) const {
  // The base folder is tried first, and a file found there wins even when it is empty.
  if (auto data = read_file(base_ / path)) return data;
  return read_file(base_ / "assets" / path);
}

std::vector<std::string> Assets::list(std::string_view path) const {
  // A folder that opens under the base wins even when it holds no entries.
  if (auto names = list_folder(base_ / path)) return *names;
  if (auto names = list_folder(base_ / "assets" / path)) return *names;
  return {};
}

void Assets::install(Assets assets) {
  std::lock_guard lock(g_assets_mutex);
  g_assets = std::make_unique<Assets>(std::move(assets));
}

const Assets& Assets::current() {
  std::lock_guard lock(g_assets_mutex);
  // When nothing has been installed, a default base of "assets" is created, relative to the
  // working directory.
  if (!g_assets) g_assets = std::make_unique<Assets>("assets");
  return *g_assets;
}

std::string_view icon_path(IconName name) {
  static constexpr std::string_view kPaths[kIconCount] = {
      "icons/printer.svg",       "icons/printer-check.svg", "icons/scanner.svg",
      "icons/scan-barcode.svg",  "icons/cloud.svg",         "icons/cloudy.svg",
      "icons/cloud-off.svg",     "icons/cloud-alert.svg",   "icons/cloud-download.svg",
      "icons/file.svg",          "icons/file-text.svg",     "icons/file-image.svg",
      "icons/file-pdf.svg",      "icons/file-cog.svg",      "icons/clipboard.svg",
      "icons/copy.svg",          "icons/list.svg",          "icons/list-todo.svg",
      "icons/edit.svg",          "icons/trash.svg",         "icons/trash-2.svg",
      "icons/pause.svg",         "icons/play.svg",          "icons/clock.svg",
      "icons/refresh-ccw.svg",   "icons/filter.svg",        "icons/log-in.svg",
      "icons/database.svg",      "icons/sliders.svg",       "icons/settings.svg",
      "icons/settings-2.svg",    "icons/layers.svg",        "icons/move.svg",
      "icons/rotate-cw.svg",     "icons/network.svg",       "icons/usb.svg",
  };
  // The enum's value indexes the table, so the table's 36 entries must stay in the enum's
  // declaration order.
  return kPaths[static_cast<std::size_t>(name)];
}

QIcon icon_at(std::string_view path, const QColor& color) {
  // The set draws with stroke="currentColor": the colour is put into the SVG text before rendering.
  static std::map<std::pair<std::string, QRgb>, QIcon> cache;
  auto key = std::make_pair(std::string(path), color.rgba());
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  QIcon result;
  if (auto data = Assets::current().load(path)) {
    QByteArray svg = QByteArray::fromStdString(*data);
    // Every "currentColor" becomes "#rrggbb"; HexRgb drops the alpha channel.
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    if (renderer.isValid()) {
      // Four pixmap sizes let QIcon choose the closest one for each use.
      for (int size : {16, 24, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        result.addPixmap(pixmap);
      }
    }
  }
  cache.emplace(std::move(key), result);
  return result;
}

QIcon icon_at(std::string_view path) {
  // The palette is read at each call, so after a palette change the new colour makes a new cache
  // key.
  return icon_at(path, QApplication::palette().color(QPalette::WindowText));
}

QIcon icon(IconName name) { return icon_at(icon_path(name)); }
QIcon icon(IconName name, const QColor& color) { return icon_at(icon_path(name), color); }

}  // namespace zembrit::ui
