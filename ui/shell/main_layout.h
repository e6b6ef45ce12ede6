#pragma once
// The main window: the "Zembrit" menu, the title bar row, the dock area "main_dock" with the print
// task panel in its centre and the sidebar docked left (240 px), and the status bar with the cloud
// print indicator and the version. The system window decorations stay; the title bar view is
// drawn as the window's top row.
//
// Rendering: a 100 ms timer (and every change the views ask for) runs render(), which does what
// each view's render does: the panel drains the refresh channel, the sidebar re-reads printers at
// most once a second, the title bar takes in update messages, and the status bar follows the
// cloud print state. Events of the same 100 ms come to one reload. While nobody can see the window
// (hidden, minimized, covered, or on the offscreen platform, which has no screen) the timer only
// takes in the refresh requests: nothing is read or drawn until the window is seen again, when it
// renders at once with what the requests asked for and a fresh job list.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <QMainWindow>

class QAction;
class QLabel;
class QTimer;

namespace zembrit::ui {

class AppTitleBar;
class ContentPanel;
class SidebarPanel;
struct SidebarSelectionEvent;
enum class CloudPrintState : std::uint8_t;
enum class ThemeMode;

class MainLayout : public QMainWindow {
 public:
  // Builds every view and connects the sidebar to the task panel.
  explicit MainLayout(QAction* quit_action);
  ~MainLayout() override;

  void render();
  // The render timer's frame: render() while the window is seen, else only the refresh requests
  // taken in (AppState::take_refresh_events).
  void frame();
  // Shown, not minimized, exposed, and on a platform with a screen.
  bool seen() const;
  // Tests: the offscreen platform counts as a screen (by default it does not).
  static void set_offscreen_seen(bool seen);

  ContentPanel* content_panel() const { return content_; }
  SidebarPanel* sidebar_panel() const { return sidebar_; }
  AppTitleBar* title_bar() const { return title_bar_; }

 protected:
  // Closing the window (the frame's close button, Alt+F4, the window manager) is Quit.
  void closeEvent(QCloseEvent* event) override;
  // Shown again or restored: the frame is drawn at once, not at the next timer tick.
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void forward_sidebar_event(const SidebarSelectionEvent& event);
  void show_cloud_state(CloudPrintState state);

  AppTitleBar* title_bar_ = nullptr;
  ContentPanel* content_ = nullptr;
  SidebarPanel* sidebar_ = nullptr;
  QLabel* cloud_icon_ = nullptr;
  QLabel* cloud_label_ = nullptr;
  QWidget* cloud_indicator_ = nullptr;
  QTimer* render_timer_ = nullptr;
  int shown_cloud_state_ = -1;
  bool quit_requested_ = false;
  bool unseen_frames_ = false;  // frames were skipped since the last render
  std::optional<ThemeMode> shown_theme_;
};

// The status bar's version text: "Version: v" and the program's version.
std::string version_label_text();

}  // namespace zembrit::ui
