/*
 * Builds the window's title bar: a bold title on the left and, in a row that keeps mouse presses
 * to itself, the update note, the theme switch, the update button and the settings button.
 * AppTitleBar::render first lets the update manager process its messages. It then redraws the
 * theme-dependent icons and stylesheet only when the theme mode has changed, and shows or hides
 * the update button and note from what the manager reports. Last, it calls SettingsMenu::render,
 * which caches the job-handling mode from the global app state. Each click on the settings button
 * builds a new popup from that cached mode, and choosing a mode writes it to the state, the
 * preferences and the disk.
 */
#include "views/title_bar.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QUrlQuery>

#include "app_state/preferences_file.h"
#include "log/log.h"
#include "shell/assets.h"
#include "shell/theme.h"
#include "shell/update_source.h"
#include "types/events.h"
#include "ui/state/app_state.h"
#include "ui/state/log_target.h"
#include "views/log_target.h"

namespace zembrit::ui {
namespace {

// Desktop services open the address by default. set_url_opener can swap this, so a test can record
// the URL instead of opening it.
UrlOpener g_url_opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

// Used only for log text. A value outside the three cases falls through the switch to "Confirm".
const char* mode_name(JobHandlingMode mode) {
  switch (mode) {
    case JobHandlingMode::Silent: return "Silent";
    case JobHandlingMode::Confirm: return "Confirm";
    case JobHandlingMode::Reject: return "Reject";
  }
  return "Confirm";
}

// The right-hand row keeps presses for itself (they do not reach the title bar beneath).
class ControlsRow : public QWidget {
 protected:
  // Accepting the press keeps it from reaching the title bar widget underneath.
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
};

// A release tag or an error text can be any length: what the title bar shows of it is cut to a
// width with "…", the whole text in the tooltip.
constexpr int kLongestUpdateButton = 280;
// Pixel widths handed to set_elided: the update button's text is cut at 280, the note's at 420.
constexpr int kLongestUpdateNote = 420;

template <class Widget>
void set_elided(Widget* widget, const QString& text, int width) {
  // Each setter runs only when its value differs, so repeated renders with the same text leave the
  // widget untouched. The tooltip is empty when the whole text fits, and otherwise holds the full
  // text.
  const QString shown = widget->fontMetrics().elidedText(text, Qt::ElideRight, width);
  if (widget->text() != shown) widget->setText(shown);
  const QString tip = shown == text ? QString() : text;
  if (widget->toolTip() != tip) widget->setToolTip(tip);
}

}  // namespace

// Replaces the opener that on_sign_in calls.
void set_url_opener(UrlOpener opener) { g_url_opener = std::move(opener); }

// The path "/oauth/authorize" is appended to the endpoint as given. The "state" query item is
// added only when state is non-empty, so an empty state yields the bare authorize address.
std::string sign_in_url(const std::string& endpoint, const std::string& state) {
  QUrl url(QString::fromStdString(endpoint + "/oauth/authorize"));
  if (!state.empty()) {
    QUrlQuery query;
    query.addQueryItem("state", QString::fromStdString(state));
    url.setQuery(query);
  }
  return url.toString(QUrl::FullyEncoded).toStdString();
}

SettingsMenu::SettingsMenu(QWidget* parent) : QWidget(parent) {
  setObjectName("settings-menu");
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  button_ = new QToolButton;
  button_->setObjectName("btn");
  button_->setIcon(icon(IconName::Settings));
  button_->setAutoRaise(true);
  button_->setToolTip("Settings");
  layout->addWidget(button_);
  // The menu is a fresh local QMenu on each click, filled by build_menu from mode_. exec blocks
  // until it closes, and the menu sits at the button's bottom-left corner.
  QObject::connect(button_, &QToolButton::clicked, this, [this] {
    QMenu menu(this);
    menu.setObjectName("settings-popup");
    build_menu(menu);
    menu.exec(button_->mapToGlobal(QPoint(0, button_->height())));
  });
}

void SettingsMenu::render() {
  // Without a global state, mode_ keeps its last value (1 until anything sets it). Otherwise it
  // holds the numeric value of the current mode, which build_menu compares with 0, 1 and 2.
  if (AppState* state = AppState::try_global())
    mode_ = static_cast<std::uint8_t>(state->job_handling().get());
}

void SettingsMenu::build_menu(QMenu& menu) {
  QAction* heading = menu.addAction("Job Handling");
  heading->setEnabled(false);
  struct Mode {
    const char* text;
    std::uint8_t value;
  } modes[] = {{"Silent (Automatic)", 0}, {"Confirm (Default)", 1}, {"Reject All", 2}};
  // Only the entry whose value equals mode_ is checked and gets the check icon. The value is
  // copied into the lambda so each entry reports its own number.
  for (const Mode& m : modes) {
    QAction* item = menu.addAction(m.text);
    item->setObjectName(QString("mode-%1").arg(m.value));
    item->setCheckable(true);
    item->setChecked(mode_ == m.value);
    if (mode_ == m.value) item->setIcon(icon_at("icons/check.svg"));
    const std::uint8_t value = m.value;
    QObject::connect(item, &QAction::triggered, this, [this, value] { on_select_job_handling_mode(value); });
  }
  menu.addSeparator();
  QAction* check = menu.addAction(icon_at("icons/arrow-right.svg"), "Check for Updates");
  check->setObjectName("check-for-updates");
  // The update manager is looked up when the item is triggered, and nothing happens if there is
  // none.
  QObject::connect(check, &QAction::triggered, this, [] {
    if (UpdateManager* manager = update_manager()) manager->check_for_updates();
  });
  // The version line reads "Unknown" when no update manager is set.
  UpdateManager* manager = update_manager();
  QAction* version = menu.addAction(
      QString("Version: %1").arg(manager ? QString::fromStdString(manager->current_version()) : "Unknown"));
  version->setObjectName("version-item");
  version->setEnabled(false);
  QAction* sign_in = menu.addAction(icon(IconName::LogIn), "Sign In");
  sign_in->setObjectName("sign-in");
  QObject::connect(sign_in, &QAction::triggered, this, [this] { on_sign_in(); });
}

// Maps 0 to Silent, 2 to Reject and any other byte to Confirm; for example, 7 becomes Confirm. If
// setting the state fails, the error is logged and the method returns before any event, preference
// write or change to mode_.
void SettingsMenu::on_select_job_handling_mode(std::uint8_t byte) {
  const JobHandlingMode mode = byte == 0 ? JobHandlingMode::Silent
                             : byte == 2 ? JobHandlingMode::Reject
                                         : JobHandlingMode::Confirm;
  AppState& state = AppState::global();
  auto failed = [](const std::string& error) {
    log::error(kTitleBarTarget, "Failed to set job handling mode: {}", error);
  };
  if (auto set = state.job_handling().set(mode); !set)
    return failed("Failed to set job handling mode: " + set.error().message);
  log::debug(kStateTarget, "Job handling mode changed to: {}", mode_name(mode));
  state.events().send(AppEvent(SystemEvent(SystemEvent::JobHandlingModeChanged{})));
  // The preference word comes from the mode read back from the state: Silent gives "silent",
  // Confirm gives "confirm", and anything else gives "reject".
  const JobHandlingMode stored = state.job_handling().get();
  state.preferences.update_silently([stored](Preferences& p) {
    p.job_handling_mode = stored == JobHandlingMode::Silent    ? "silent"
                          : stored == JobHandlingMode::Confirm ? "confirm"
                                                               : "reject";
  });
  const Preferences& preferences = state.preferences.get();
  log::debug(kStateTarget, "Synced preferences from AppContext: job_handling_mode={}",
             preferences.job_handling_mode);
  // mode_ changes only after the save succeeds. The next render re-reads the mode from the state
  // in any case.
  if (auto saved = app_state::save_preferences(preferences, state.preference_dir()); !saved)
    return failed("Failed to save preferences: " + saved.error().message);
  log::debug(kStateTarget, "Successfully synced and saved preferences to disk");
  log::debug(kStateTarget, "Job handling mode set to {} and saved to disk", mode_name(mode));
  mode_ = static_cast<std::uint8_t>(mode);
}

void SettingsMenu::on_sign_in() {
  AppState& state = AppState::global();
  // The state stays empty unless the sign-in header exists at build time, and then the URL carries
  // no state parameter.
  std::string sign_in_state;
#if __has_include("context/sign_in.h")
  sign_in_state = state.sign_in().begin();
#endif
  g_url_opener(QUrl(QString::fromStdString(sign_in_url(state.endpoint(), sign_in_state))));
}

// The height is fixed at 44. The update button and note start hidden, and the closing render call
// sets the first icons, stylesheet and visibility.
AppTitleBar::AppTitleBar(const QString& title, QWidget* parent) : QWidget(parent) {
  setObjectName("title-bar");
  setAttribute(Qt::WA_StyledBackground, true);
  setFixedHeight(44);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 4, 8, 4);
  title_ = new QLabel(title);
  title_->setObjectName("title");
  QFont font = title_->font();
  font.setWeight(QFont::DemiBold);
  title_->setFont(font);
  layout->addWidget(title_);
  layout->addStretch();
  auto* controls = new ControlsRow;
  auto* controls_layout = new QHBoxLayout(controls);
  controls_layout->setContentsMargins(0, 0, 0, 0);
  controls_layout->setSpacing(4);
  theme_button_ = new QToolButton;
  theme_button_->setObjectName("theme-mode");
  theme_button_->setAutoRaise(true);
  QObject::connect(theme_button_, &QToolButton::clicked, this, [this] { toggle_theme(); });
  update_button_ = new QPushButton;
  update_button_->setObjectName("update-status");
  update_button_->hide();
  QObject::connect(update_button_, &QPushButton::clicked, this, [] {
    if (UpdateManager* manager = update_manager()) manager->install_update();
  });
  update_note_ = new QLabel;
  update_note_->setObjectName("update-note");
  update_note_->hide();
  settings_ = new SettingsMenu;
  controls_layout->addWidget(update_note_);
  controls_layout->addWidget(theme_button_);
  controls_layout->addWidget(update_button_);
  controls_layout->addWidget(settings_);
  layout->addWidget(controls);
  render();
}

void AppTitleBar::render() {
  UpdateManager* manager = update_manager();
  // Messages are processed first so that available_version and status_note report the latest news
  // in this same render.
  if (manager) manager->process_messages();
  const int mode = static_cast<int>(theme_mode());
  // shown_theme_ starts at -1, so the first render always draws the theme-dependent parts.
  if (mode != shown_theme_) {
    shown_theme_ = mode;
    const bool light = theme_mode() == ThemeMode::Light;
    const char* icon_file = light ? "icons/moon.svg" : "icons/sun.svg";
    theme_button_->setIcon(icon_at(icon_file));
    theme_button_->setProperty("icon-path", icon_file);
    settings_->button()->setIcon(icon(IconName::Settings));
    setStyleSheet(QString("#title-bar { background: %1; border-bottom: 1px solid %2; }")
                      .arg(theme().title_bar.name(), theme().border.name()));
  }
  // Without a manager both the version and the note are empty, which hides the button and the note
  // below.
  const auto available = manager ? manager->available_version() : std::nullopt;
  // Drawn again only for another version or theme: a render with the same leaves the button.
  if (available && (available != shown_update_ || mode != update_theme_)) {
    shown_update_ = available;
    update_theme_ = mode;
    update_button_->setIcon(icon(IconName::CloudDownload));
    set_elided(update_button_, QString("Install update %1").arg(QString::fromStdString(*available)),
               kLongestUpdateButton);
  }
  // Visibility is set on every render, so the button disappears as soon as the manager no longer
  // reports a version.
  update_button_->setVisible(available.has_value());
  const auto note = manager ? manager->status_note() : std::nullopt;
  // The note's text is passed on every render, and set_elided changes the label only when the cut
  // text or tooltip differs.
  if (note) set_elided(update_note_, QString::fromStdString(*note), kLongestUpdateNote);
  update_note_->setVisible(note.has_value());
  settings_->render();
}

void AppTitleBar::toggle_theme() {
  // Light becomes Dark and any other mode becomes Light. The render right after updates the icons
  // and stylesheet without waiting for the next frame.
  apply_theme(theme_mode() == ThemeMode::Light ? ThemeMode::Dark : ThemeMode::Light);
  render();
}

}  // namespace zembrit::ui
