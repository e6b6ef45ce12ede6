// The title bar's update controls over a scripted update manager, under the offscreen platform.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "shell/qt_test_main.h"
#include "shell/update_source.h"
#include "views/title_bar.h"

namespace zembrit::ui {
namespace {

class ScriptedUpdates final : public UpdateManager {
 public:
  std::optional<std::string> available;
  std::optional<std::string> note;

  void process_messages() override {}
  std::optional<std::string> available_version() const override { return available; }
  std::optional<std::string> status_note() const override { return note; }
  std::string current_version() const override { return "0.2.0"; }
  void install_update() override {}
  void check_for_updates() override {}
};

class TitleBarUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { set_update_manager(updates); }
  void TearDown() override { set_update_manager(nullptr); }

  QLabel* note() { return bar.findChild<QLabel*>("update-note"); }
  QPushButton* button() { return bar.findChild<QPushButton*>("update-status"); }

  std::shared_ptr<ScriptedUpdates> updates = std::make_shared<ScriptedUpdates>();
  AppTitleBar bar{"Zembrit"};
};

// What a check or a download came to is in the window: checking, up to date, or the failure.
TEST_F(TitleBarUpdateTest, TheNoteSaysWhatTheLastCheckCameTo) {
  bar.resize(900, 44);
  bar.show();
  ASSERT_NE(note(), nullptr);
  bar.render();
  EXPECT_TRUE(note()->isHidden()) << "nothing before the first check";
  for (const char* text : {"Checking for updates…", "Up to date (0.2.0)", "Downloading update… 42%",
                           "Update check failed: error sending request for url (https://h/x): Connection refused"}) {
    updates->note = text;
    bar.render();
    EXPECT_TRUE(note()->isVisible()) << text;
    // Shown whole, or cut with the whole text in its tooltip.
    const QString whole = note()->toolTip().isEmpty() ? note()->text() : note()->toolTip();
    EXPECT_EQ(whole.toStdString(), text);
  }
  updates->note.reset();
  bar.render();
  EXPECT_TRUE(note()->isHidden());
}

// A tag or an error of thousands of characters is cut to fit, the whole text in the tooltip: the
// settings button stays in the title bar.
TEST_F(TitleBarUpdateTest, LongTagsAndErrorsAreElided) {
  bar.resize(900, 44);
  bar.show();
  const std::string tag = "v9.9.9-" + std::string(3000, 'x');
  updates->available = tag;
  updates->note = "Update download failed: " + std::string(3000, 'y');
  bar.render();
  ASSERT_TRUE(button()->isVisible());
  EXPECT_TRUE(button()->text().endsWith(QStringLiteral("…"))) << button()->text().size();
  EXPECT_LT(button()->sizeHint().width(), 400);
  EXPECT_EQ(button()->toolTip().toStdString(), "Install update " + tag);
  EXPECT_LT(note()->sizeHint().width(), 460);
  EXPECT_EQ(note()->toolTip().toStdString(), *updates->note);
  QWidget* settings = bar.findChild<QWidget*>("settings-menu");
  ASSERT_NE(settings, nullptr);
  const QRect shown = settings->geometry().translated(settings->parentWidget()->mapTo(&bar, QPoint(0, 0)));
  EXPECT_TRUE(bar.rect().contains(shown)) << "the settings button is pushed out of the title bar";
}

}  // namespace
}  // namespace zembrit::ui

int main(int argc, char** argv) { return zembrit::ui::run_qt_tests(argc, argv); }
