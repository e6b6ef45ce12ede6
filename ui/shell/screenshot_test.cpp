// The window under a real X server (Xvfb): the window host opens it over a seeded database in a
// temporary home, ImageMagick's `import -window root` takes the screen, and known regions are
// checked pixel by pixel. The PNGs stay in <build>/artifacts.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <map>
#include <optional>
#include <vector>
#include <sstream>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QRect>

#include "tests/support/temp_dir.h"
#include "tests/support/contrast.h"

namespace zembrit::ui {
namespace {

using zembrit::testing::contrast;

struct Shot {
  QImage image;
  std::map<std::string, QRect> parts;
  std::vector<int> sorted_pages;  // the "Pages" column from the top, after --sort-pages
  std::vector<long long> selected_job;  // after --select-row: the selected job before and after, its row
};

struct Screen {
  std::string size = "1280x800";
  bool window_manager = false;  // openbox, started (and waited for) before the window
  std::string scale;            // QT_SCALE_FACTOR, when set
};

// Runs the host with `args` under xvfb-run, waits for its ready file and takes the screen. The
// waits end with what they wait for, with the process they wait on, or after a minute: a loaded
// machine may take many seconds to start the window manager or to paint the window.
Shot take(const std::string& name, const std::string& seed, const std::string& args, const Screen& screen = {}) {
  testing::TempDir home;
  const auto build = testing::build_dir();
  const auto artifacts = build / "artifacts";
  std::filesystem::create_directories(artifacts);
  // The screen is taken into the home and then kept as an artefact, so that the test reads its own
  // picture even while another run of the suite writes the artefact of the same name.
  const auto png = home / (name + ".png");
  const auto ready = home / "ready";
  const std::string script =
      "export HOME='" + home.path().string() + "' XDG_CONFIG_HOME='" + (home / "config").string() +
      "' XDG_DATA_HOME='" + (home / "data").string() + "'; host='" + (build / "bin/zembrit_window_host").string() +
      "'; " +
      (screen.window_manager
           ? std::string("openbox & wm=$!; for i in $(seq 1200); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | "
                         "grep -q 'window id' && break; kill -0 $wm || break; sleep 0.05; done; ")
           : std::string()) +
      "\"$host\" --dir '" + home.path().string() + "/w' --seed-only " + seed + " && { \"$host\" --dir '" +
      home.path().string() + "/w' --ready '" + ready.string() + "' " + args +
      " & pid=$!; for i in $(seq 1200); do [ -f '" + ready.string() +
      "' ] && break; kill -0 $pid || break; sleep 0.05; done; import -window root '" + png.string() + "'; kill $pid; wait $pid; }";
  const std::string command = (screen.scale.empty() ? std::string() : "QT_SCALE_FACTOR=" + screen.scale + " ") +
                              "xvfb-run -a -s '-screen 0 " + screen.size + "x24' bash -c \"" +
                              [&] {
                                std::string escaped;
                                for (char c : script) {
                                  if (c == '"' || c == '$' || c == '\\') escaped += '\\';
                                  escaped += c;
                                }
                                return escaped;
                              }() +
                              "\" > '" + (home / "out.txt").string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()) == -1, false);
  Shot shot;
  shot.image.load(QString::fromStdString(png.string()));
  std::error_code kept;
  std::filesystem::copy_file(png, artifacts / (name + ".png"), std::filesystem::copy_options::overwrite_existing, kept);
  std::ifstream in(ready);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "sorted_pages") {
      for (int pages; words >> pages;) shot.sorted_pages.push_back(pages);
      continue;
    }
    if (key == "selected_job") {
      for (long long id; words >> id;) shot.selected_job.push_back(id);
      continue;
    }
    int x, y, w, h;
    if (words >> x >> y >> w >> h) shot.parts[key] = QRect(x, y, w, h);
  }
  return shot;
}

// Whether the input's frame stands out from its inside along its top edge (the inside taken near
// the right edge, or near the left one for a dropdown, whose arrow sits on the right).
bool has_visible_border(const QImage& image, QRect input, bool inside_left = false) {
  const QColor inside = image.pixelColor(inside_left ? input.left() + 3 : input.right() - 4, input.center().y());
  int distinct = 0;
  for (int x = input.left() + 4; x < input.right() - 4; ++x)
    if (std::abs(image.pixelColor(x, input.top()).lightness() - inside.lightness()) >= 40) ++distinct;
  return distinct >= (input.width() - 8) * 9 / 10;
}

// Whether the field's frame stands out from what lies just above it, along its top edge between a
// leading icon and the arrow (the frame's line taken as the best of the field's first rows).
bool edge_stands_out_above(const QImage& image, QRect field) {
  int best = 0;
  for (int y = field.top(); y < field.top() + 3; ++y) {
    int distinct = 0;
    for (int x = field.left() + 28; x < field.right() - 24; ++x)
      if (std::abs(image.pixelColor(x, y).lightness() - image.pixelColor(x, field.top() - 3).lightness()) >= 40)
        ++distinct;
    best = std::max(best, distinct);
  }
  return best >= (field.width() - 52) * 9 / 10;
}

bool near(QColor a, QColor b, int tolerance = 12) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

// Whether some pixel of `region` has (about) `color`.
bool contains_color(const QImage& image, QRect region, QColor color, int tolerance = 24) {
  region = region.intersected(image.rect());
  for (int y = region.top(); y <= region.bottom(); ++y)
    for (int x = region.left(); x <= region.right(); ++x)
      if (near(image.pixelColor(x, y), color, tolerance)) return true;
  return false;
}

// Whether some strongly coloured pixel of `region` has (about) the hue of `color`.
bool contains_hue(const QImage& image, QRect region, QColor color, int tolerance = 6) {
  region = region.intersected(image.rect());
  for (int y = region.top(); y <= region.bottom(); ++y)
    for (int x = region.left(); x <= region.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.hsvSaturation() >= 150 && c.value() >= 60 && std::abs(c.hsvHue() - color.hsvHue()) <= tolerance) return true;
    }
  return false;
}

// Whether the band of `width` pixels along the inside of `control`'s edges is mostly of a colour
// (a blue, as the theme's primary colour): the focus mark, where the unfocused frame is grey.
bool edge_is_coloured(const QImage& image, QRect control, int width = 3) {
  int edge = 0, coloured = 0;
  for (int y = control.top(); y <= control.bottom(); ++y)
    for (int x = control.left(); x <= control.right(); ++x) {
      const int inset = std::min({x - control.left(), control.right() - x, y - control.top(), control.bottom() - y});
      if (inset >= width) continue;
      ++edge;
      const QColor c = image.pixelColor(x, y);
      if (c.hsvSaturation() >= 100 && c.hsvHue() >= 200 && c.hsvHue() <= 240) ++coloured;
    }
  return edge > 0 && coloured * 3 >= edge;
}

// The focus rectangle of the ready file, if a control had the focus (its id after "focus_").
std::optional<std::pair<std::string, QRect>> focused_control(const Shot& shot) {
  for (const auto& [key, rect] : shot.parts)
    if (key.starts_with("focus_")) return std::pair(key.substr(6), rect);
  return std::nullopt;
}

TEST(Screenshot, MainWindowWithJobsInTheLightTheme) {
  Shot shot = take("main-window-light", "--jobs 100 --printers", "--select-printer 'Office Laser'");
  ASSERT_FALSE(shot.image.isNull());
  ASSERT_TRUE(shot.parts.count("window")) << "the window never painted";
  // Centred on the 1280 x 800 screen at 1080 x 680.
  EXPECT_EQ(shot.parts["window"], QRect(100, 60, 1080, 680));
  const QRect title = shot.parts["title_bar"], sidebar = shot.parts["sidebar"], status = shot.parts["status_bar"];
  EXPECT_TRUE(near(shot.image.pixelColor(title.center().x(), title.top() + 4), QColor("#f5f5f5")));
  EXPECT_TRUE(near(shot.image.pixelColor(sidebar.left() + 20, sidebar.bottom() - 20), QColor("#fafafa")));
  EXPECT_TRUE(near(shot.image.pixelColor(status.center().x(), status.center().y()), QColor("#f5f5f5")));
  EXPECT_EQ(sidebar.width(), 240);
  // The selected idle printer's green state dot in the header card, the status texts' colours.
  EXPECT_TRUE(contains_color(shot.image, QRect(sidebar.right(), title.bottom(), 200, 120), QColor("#16a34a"), 30));
  const QRect table = shot.parts["table"];
  // The status texts keep their hues, darkened where the light rows need it to read 4.5:1.
  for (const char* colour : {"#DC3545", "#28A745", "#FFC107"})
    EXPECT_TRUE(contains_hue(shot.image, table, QColor(colour))) << colour;
}

TEST(Screenshot, DarkThemeDialogAndRowMenu) {
  Shot dark = take("main-window-dark", "--jobs 20 --printers", "--dark");
  ASSERT_FALSE(dark.image.isNull());
  ASSERT_TRUE(dark.parts.count("title_bar"));
  const QRect title = dark.parts["title_bar"];
  EXPECT_TRUE(near(dark.image.pixelColor(title.center().x(), title.top() + 4), QColor("#171717")));
  // The preset dropdown's star (left in the dropdown) is drawn in the dark theme's light text
  // colour, and the header's copies input has a visible frame.
  ASSERT_TRUE(dark.parts.count("preset_dropdown"));
  const QRect dropdown = dark.parts["preset_dropdown"];
  EXPECT_TRUE(contains_color(dark.image, QRect(dropdown.left() + 2, dropdown.top() + 2, 20, dropdown.height() - 4),
                             QColor("#fafafa"), 40));
  // The preset search field's frame stands out from the dark sidebar around it.
  EXPECT_TRUE(edge_stands_out_above(dark.image, dropdown));
  ASSERT_TRUE(dark.parts.count("copies_input"));
  EXPECT_TRUE(has_visible_border(dark.image, dark.parts["copies_input"]));
  // The card's dropdowns have the same frame.
  for (const char* dropdown : {"printer_dropdown", "paper_size_dropdown"}) {
    ASSERT_TRUE(dark.parts.count(dropdown)) << dropdown;
    EXPECT_TRUE(has_visible_border(dark.image, dark.parts[dropdown], true)) << dropdown;
  }
  // So have the print dialog's, in the dark theme.
  Shot dark_dialog = take("print-dialog-dark", "--jobs 20 --printers", "--dark --dialog");
  ASSERT_FALSE(dark_dialog.image.isNull());
  for (const char* dropdown : {"dialog_printer-select", "dialog_preset-select", "dialog_paper-size-select"}) {
    ASSERT_TRUE(dark_dialog.parts.count(dropdown)) << dropdown;
    EXPECT_TRUE(has_visible_border(dark_dialog.image, dark_dialog.parts[dropdown], true)) << dropdown;
  }
  Shot dialog = take("print-dialog", "--jobs 20 --printers", "--dialog");
  ASSERT_FALSE(dialog.image.isNull());
  EXPECT_TRUE(contains_color(dialog.image, dialog.image.rect(), QColor("#1A73E8"), 10));  // "Print"
  // A right-click on the fourth row opens the row menu at the pointer.
  Shot menu = take("row-menu", "--jobs 20 --printers", "--menu");
  ASSERT_FALSE(menu.image.isNull());
  ASSERT_TRUE(menu.parts.count("row_menu")) << "no menu opened";
  const QRect popup = menu.parts["row_menu"], click = menu.parts["menu_click"];
  EXPECT_LE((popup.topLeft() - click.topLeft()).manhattanLength(), 4);
  EXPECT_TRUE(contains_color(menu.image, popup, QColor("#0a0a0a"), 40));  // its entries' text
}

// What shows where an input is stands out in the dark theme as in the light one, on the real X
// server: the track of the print dialog's first switch that is off against the dialog, and the
// edge of the file chooser's "File name" field against the field (the light forms reach 1.69
// and more).
TEST(Screenshot, AnOffSwitchAndTheFileNameFieldShowTheirEdgesInBothThemes) {
  constexpr double kReadable = 1.65;
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    const std::string dark = theme == "dark" ? "--dark " : "";
    Shot dialog = take("print-dialog-off-switch-" + theme, "--jobs 20 --printers", dark + "--dialog");
    ASSERT_FALSE(dialog.image.isNull());
    ASSERT_TRUE(dialog.parts.count("off_switch")) << "the dialog shows no switch that is off";
    const QRect sw = dialog.parts["off_switch"];
    // Right of the knob, which sits on the left while the switch is off.
    const QColor track = dialog.image.pixelColor(sw.left() + 30, sw.center().y());
    const QColor around = dialog.image.pixelColor(sw.left() + 1, sw.top() + 1);
    EXPECT_GE(contrast(track, around), kReadable)
        << "the track " << track.name().toStdString() << " on " << around.name().toStdString() << " at " << sw.x()
        << "," << sw.y() << " " << sw.width() << "x" << sw.height();

    Shot chooser = take("file-chooser-" + theme, "--jobs 20 --printers", dark + "--file-chooser");
    ASSERT_FALSE(chooser.image.isNull());
    ASSERT_TRUE(chooser.parts.count("file_name_field")) << "no \"File name\" field was shown";
    const QRect field = chooser.parts["file_name_field"];
    const QColor inside = chooser.image.pixelColor(field.right() - 4, field.center().y());
    QColor edge = chooser.image.pixelColor(field.center().x(), field.top());
    if (const QColor next = chooser.image.pixelColor(field.center().x(), field.top() + 1);
        contrast(next, inside) > contrast(edge, inside))
      edge = next;
    EXPECT_GE(contrast(edge, inside), kReadable)
        << "the edge " << edge.name().toStdString() << " on " << inside.name().toStdString();
  }
}

TEST(Screenshot, ATableSortedByPagesInTheLightTheme) {
  Shot sorted = take("sorted-table", "--jobs 30 --printers", "--sort-pages");
  ASSERT_FALSE(sorted.image.isNull());
  ASSERT_TRUE(sorted.parts.count("table"));
  // Shown after several frames of the render timer: still in descending page order.
  ASSERT_GE(sorted.sorted_pages.size(), 30u);
  EXPECT_TRUE(std::is_sorted(sorted.sorted_pages.rbegin(), sorted.sorted_pages.rend()));
  EXPECT_EQ(sorted.sorted_pages.front(), 17);
  // The light window's header copies input has a visible frame too.
  ASSERT_TRUE(sorted.parts.count("copies_input"));
  EXPECT_TRUE(has_visible_border(sorted.image, sorted.parts["copies_input"]));
}

// A job selected with the mouse stays selected when a click on "Pages" sorts the table and moves
// its row: job 34 (17 pages) from the seventh row to the first, where the picture shows it
// highlighted.
TEST(Screenshot, TheSelectedJobStaysSelectedWhenTheTableIsSorted) {
  Shot sorted = take("sorted-table-selected-job", "--jobs 40 --printers", "--select-row 6 --sort-pages",
                     {.size = "1024x768", .window_manager = true, .scale = ""});
  ASSERT_FALSE(sorted.image.isNull());
  ASSERT_EQ(sorted.selected_job.size(), 3u) << "the host wrote no selection";
  ASSERT_EQ(sorted.selected_job[0], 34) << "the click selected another row";
  EXPECT_EQ(sorted.selected_job[1], 34);
  EXPECT_EQ(sorted.selected_job[2], 0);
  ASSERT_GE(sorted.sorted_pages.size(), 40u);
  EXPECT_TRUE(std::is_sorted(sorted.sorted_pages.rbegin(), sorted.sorted_pages.rend()));
  // The first row is drawn in the selection colour, the second is not.
  const QRect table = sorted.parts["table"];
  EXPECT_TRUE(near(sorted.image.pixelColor(table.left() + 20, table.top() + 16), QColor("#2563eb"), 40));
  EXPECT_FALSE(near(sorted.image.pixelColor(table.left() + 20, table.top() + 48), QColor("#2563eb"), 40));
}

// The window, and the print dialog over it, open with the focus on a control that shows it at once,
// before any key is pressed: "Print Document" in the window, the printer dropdown in the dialog.
TEST(Screenshot, TheWindowAndTheDialogOpenWithTheirFocusMarked) {
  struct Case {
    const char* name;
    const char* args;
    const char* control;
  } cases[] = {{"main-window-opens-focused", "", "print-document-button"},
               {"print-dialog-opens-focused", "--dialog", "printer-select"},
               {"print-dialog-opens-focused-dark", "--dark --dialog", "printer-select"}};
  for (const Case& c : cases) {
    Shot shot =
        take(c.name, "--jobs 20 --printers", c.args, {.size = "1024x768", .window_manager = true, .scale = ""});
    ASSERT_FALSE(shot.image.isNull()) << c.name;
    const auto focus = focused_control(shot);
    ASSERT_TRUE(focus) << c.name << ": nothing has the focus";
    EXPECT_EQ(focus->first, c.control) << c.name;
    EXPECT_TRUE(edge_is_coloured(shot.image, focus->second))
        << c.name << ": " << focus->first << " shows no focus mark";
  }
}

// On a 1024 x 768 screen under a window manager the window, its frame included, opens wholly
// inside the screen: the frame's close button, the settings gear and the version are on it; the
// task table needs no horizontal scrolling at that width.
TEST(Screenshot, TheWindowOpensInsideASmallScreen) {
  Shot small = take("main-window-1024x768", "--jobs 20 --printers", "",
                    {.size = "1024x768", .window_manager = true, .scale = ""});
  ASSERT_FALSE(small.image.isNull());
  ASSERT_TRUE(small.parts.count("frame")) << "the window never painted";
  const QRect screen(0, 0, 1024, 768);
  EXPECT_TRUE(screen.contains(small.parts["frame"])) << small.parts["frame"].x() << " " << small.parts["frame"].y()
                                                     << " " << small.parts["frame"].width() << " "
                                                     << small.parts["frame"].height();
  EXPECT_TRUE(screen.contains(small.parts["window"]));
  EXPECT_GE(small.parts["window"].width(), 960);
  EXPECT_TRUE(screen.contains(small.parts["status_bar"]));
  // At this width the seven columns still fit: no horizontal scroll bar, "Create Time" whole.
  ASSERT_TRUE(small.parts.count("table_scroll"));
  EXPECT_EQ(small.parts["table_scroll"].x(), 0);
}

// On an 800 x 600 screen the window and its frame fit, and every control a user needs is on the
// screen: "Print Document", the theme and settings buttons, the sharing switch.
TEST(Screenshot, EveryControlIsInReachOnAnEightHundredBySixHundredScreen) {
  Shot small =
      take("main-window-800x600", "--jobs 20 --printers", "", {.size = "800x600", .window_manager = true, .scale = ""});
  ASSERT_FALSE(small.image.isNull());
  ASSERT_TRUE(small.parts.count("frame")) << "the window never painted";
  const QRect screen(0, 0, 800, 600);
  EXPECT_TRUE(screen.contains(small.parts["frame"]));
  for (const char* id : {"print-document-button", "theme-mode", "settings-menu", "airprint-switch"}) {
    const std::string key = std::string("control_") + id;
    ASSERT_TRUE(small.parts.count(key)) << id << " is not shown";
    EXPECT_TRUE(screen.contains(small.parts[key])) << id << " is off the screen";
  }
}

// At twice the scale on a screen too small for the whole print dialog, its body scrolls: no
// control is squashed below the height its contents need.
TEST(Screenshot, NoDialogControlIsSquashedAtTwiceTheScale) {
  Shot big = take("print-dialog-scale-2", "--jobs 20 --printers", "--dialog",
                  {.size = "1280x800", .window_manager = false, .scale = "2"});
  ASSERT_FALSE(big.image.isNull());
  ASSERT_TRUE(big.parts.count("control_choose-file")) << "the dialog never painted";
  EXPECT_GE(big.parts["control_choose-file"].height(), big.parts["least_choose-file"].height());
}

}  // namespace
}  // namespace zembrit::ui
