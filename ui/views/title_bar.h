#pragma once
// The window's top row: the product title on the left; on the right the light/dark switch
// ("theme-mode"), "Install update <version>" while an update is available ("update-status"), what
// the last update check or download came to ("update-note": checking, up to date, failed...) and
// the settings button ("settings-menu" / "btn") with its popup menu: job handling mode, "Check
// for Updates", the version and "Sign In".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QWidget>

class QLabel;
class QMenu;
class QPushButton;
class QToolButton;
class QUrl;

namespace zembrit::ui {

class SettingsMenu : public QWidget {
 public:
  explicit SettingsMenu(QWidget* parent = nullptr);
  void render();
  // Fills `menu` for the mode number read at the last render.
  void build_menu(QMenu& menu);
  void on_select_job_handling_mode(std::uint8_t mode);
  void on_sign_in();
  QToolButton* button() const { return button_; }

 private:
  QToolButton* button_ = nullptr;
  std::uint8_t mode_ = 1;
};

class AppTitleBar : public QWidget {
 public:
  explicit AppTitleBar(const QString& title, QWidget* parent = nullptr);
  void render();
  void toggle_theme();
  SettingsMenu* settings_menu() const { return settings_; }

 private:
  QLabel* title_ = nullptr;
  QToolButton* theme_button_ = nullptr;
  QPushButton* update_button_ = nullptr;
  QLabel* update_note_ = nullptr;  // "update-note": the last check's or download's news
  SettingsMenu* settings_ = nullptr;
  int shown_theme_ = -1;
  std::optional<std::string> shown_update_;  // the version the update button was drawn for
  int update_theme_ = -1;
};

// Opens a web address in the user's browser (QDesktopServices in the program; tests replace it).
using UrlOpener = std::function<bool(const QUrl&)>;
void set_url_opener(UrlOpener opener);
// "<web service>/oauth/authorize?state=<fresh sign-in state>".
std::string sign_in_url(const std::string& endpoint, const std::string& state);

}  // namespace zembrit::ui
