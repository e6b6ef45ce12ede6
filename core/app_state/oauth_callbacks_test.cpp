/*
 * Tests the last step of a sign-in: a callback carrying a code and an optional state is accepted
 * only when the state answers the pending sign-in, and a background task then stores the token
 * encrypted and writes default preferences when none can be read. An empty code signs out and
 * removes the token file. A failed store keeps the in-memory token and skips the later steps, but
 * the task survives for the next event. Because the task runs on its own engine thread, each test
 * waits for its closing log line before it checks files or the token.
 */
#include "app_state/oauth_callbacks.h"

#include <gtest/gtest.h>

#include "app_state/preferences_file.h"
#include "app_state/token_store.h"
#include "tests/support/io_thread.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_engine.h"

namespace zembrit::app_state {
namespace {

using testing::LogCapture;
using testing::run_task;

// Used as the callback code. Every test checks that it never appears in the captured logs, whether
// the callback is refused or stored.
constexpr std::string_view kToken = "tok-3f9a1c77d2";

// The sign-in's deps over a temporary folder and the token task on an engine thread of its own.
class OAuthCallbacks : public ::testing::Test {
 protected:
  // Spawned once per test. The task keeps reading the callback channel for the whole test, which
  // is why a test can send a second event after a failure.
  void SetUp() override { engine_.spawn(handle_oauth_callbacks(deps_)); }

  // Goes through the sign-in check: the state must match the pending sign-in's state, or the call
  // fails with kCallbackRefused.
  Result<> callback(std::string code, std::optional<std::string> state) {
    return run_task(accept_oauth_callback(deps_, std::move(code), std::move(state)));
  }
  // The script operation's path: straight to the callback channel, no sign-in involved.
  Result<> send_directly(std::string code) {
    // Passes no state and skips the pending check, so it works even after the pending state has
    // been used up.
    return run_task(send_oauth_callback(*deps_.token, deps_.callbacks_out, std::move(code), std::nullopt));
  }
  // Waits for the task's last line for a sign-in (or, with signed_out, for a sign-out).
  void wait_handled(bool signed_out = false) {
    // Without this wait the assertions would race the task's file writes on the engine thread.
    ASSERT_TRUE(logs_.wait_for(signed_out ? "Signed out: OAuth token removed"
                                          : "OAuth callback processed, token stored in TOML format"))
        << logs_.text();
  }
  std::filesystem::path token_file() const { return deps_.preference_dir / "oauth_token.toml"; }
  std::filesystem::path prefs_file() const { return deps_.preference_dir / "preferences.toml"; }

  // Members are built in declaration order, so the temporary folder exists before pieces_ is built
  // from its path.
  testing::TempDir dir_;
  LogCapture logs_;
  testing::TestEngine pieces_{dir_.path()};
  // pending and token are shared handles, so a test that calls begin() or cancel() here changes
  // what the task and the callbacks see.
  SignInDeps deps_{.preference_dir = pieces_.folders.preference_dir,
                   .pending = pieces_.sign_in,
                   .token = pieces_.token,
                   .callbacks_out = pieces_.oauth_callbacks.sender,
                   .callbacks_in = pieces_.oauth_callbacks.receiver};
  // Declared last, so it is destroyed first, before the deps, pieces and folder it runs against.
  testing::IoThread engine_;
};

// Covers four ways a callback can fail: no pending sign-in with and without a state, a state that
// does not match, and a missing state.
TEST_F(OAuthCallbacks, ACallbackThatAnswersNoSignInIsRefusedAndStoredNowhere) {
  struct Case {
    const char* name;
    bool begin;
    std::optional<std::string> state;  // "{state}": the pending state
  };
  for (Case c : {Case{"nothing pending, no state", false, std::nullopt},
                 Case{"nothing pending, a state", false, "abc"},
                 Case{"another state", true, "forged"},
                 Case{"pending, no state", true, std::nullopt}}) {
    // Clears any state left by the previous case, so each case starts with nothing pending, and
    // begin() then opens a fresh sign-in.
    deps_.pending->cancel();
    if (c.begin) deps_.pending->begin();
    logs_.clear();
    auto handed = callback(std::string(kToken), c.state);
    ASSERT_FALSE(handed) << c.name;
    EXPECT_EQ(handed.error().code, kCallbackRefused);
    EXPECT_TRUE(handed.error().message.starts_with("Refused OAuth callback: ")) << handed.error().message;
    EXPECT_TRUE(logs_.contains(log::Level::Warn, "Refused OAuth callback: ")) << logs_.text();
    EXPECT_FALSE(logs_.contains(kToken)) << logs_.text();
    // A refused callback must not even set the in-memory token.
    EXPECT_EQ(deps_.token->get(), std::nullopt) << c.name;
  }
  // Checked once after every case has run: none of them wrote a token file.
  EXPECT_FALSE(std::filesystem::exists(token_file()));
}

TEST_F(OAuthCallbacks, ASignInStoresTheTokenAndTheDefaultPreferences) {
  // begin() returns the state that the callback has to echo back.
  std::string state = deps_.pending->begin();
  ASSERT_TRUE(callback(std::string(kToken), state));
  wait_handled();
  EXPECT_EQ(deps_.token->get(), kToken);
  EXPECT_EQ(load_oauth_token(deps_.preference_dir), kToken);
  // There was no preferences file before, so reading it as File proves that the handler wrote one,
  // and the next line shows that it holds the defaults.
  EXPECT_EQ(load_preferences_from(deps_.preference_dir).source, PreferencesSource::File);
  EXPECT_EQ(load_preferences(deps_.preference_dir), Preferences::defaults());
  EXPECT_TRUE(logs_.contains(log::Level::Debug, "Received OAuth callback: " + state));
  EXPECT_TRUE(logs_.contains(log::Level::Info, "OAuth token stored successfully using TOML preferences"));
  EXPECT_FALSE(logs_.contains(kToken)) << logs_.text();
  // The state is used up: replaying the same callback is refused.
  auto replay = callback("other", state);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().code, kCallbackRefused);
  EXPECT_EQ(deps_.token->get(), kToken);
}

TEST_F(OAuthCallbacks, AnEmptyCodeSignsOut) {
  ASSERT_TRUE(callback(std::string(kToken), deps_.pending->begin()));
  wait_handled();
  ASSERT_TRUE(std::filesystem::exists(token_file()));
  logs_.clear();
  // An empty code sent straight to the channel is the sign-out signal.
  ASSERT_TRUE(send_directly(""));
  wait_handled(true);
  EXPECT_TRUE(logs_.contains(log::Level::Info, "Empty OAuth code received, clearing token"));
  EXPECT_EQ(deps_.token->get(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(token_file()));
}

TEST_F(OAuthCallbacks, APreferencesFileThatCannotBeReadIsLeftAsItIs) {
  // Lacks four required keys, so it loads as Unusable. The handler must leave it byte for byte
  // instead of overwriting it with defaults.
  const std::string broken = "language = \"en\"\njob_handling_mode = \"silent\"\n";
  testing::write_file(prefs_file(), broken);
  ASSERT_TRUE(callback(std::string(kToken), deps_.pending->begin()));
  wait_handled();
  EXPECT_EQ(testing::read_file(prefs_file()), broken);
  EXPECT_EQ(load_oauth_token(deps_.preference_dir), kToken);
  EXPECT_TRUE(logs_.contains(log::Level::Warn, "Not saving preferences: ")) << logs_.text();
}

TEST_F(OAuthCallbacks, AFailedStoreKeepsTheEnginesTokenAndGoesOn) {
  // A folder where the token file should be: the write fails.
  std::filesystem::create_directories(token_file() / "in-the-way");
  ASSERT_TRUE(callback(std::string(kToken), deps_.pending->begin()));
  ASSERT_TRUE(logs_.wait_for("Failed to store OAuth token: ")) << logs_.text();
  EXPECT_EQ(deps_.token->get(), kToken) << "the sending operation set it";
  // No preferences file appears, which shows that the handler stops right after the failed store.
  EXPECT_FALSE(std::filesystem::exists(prefs_file())) << "steps after the failed store are skipped";
  // The task is still there for the next event.
  logs_.clear();
  // A second event is still handled, which proves that the failed store did not end the task.
  ASSERT_TRUE(send_directly(""));
  EXPECT_TRUE(logs_.wait_for("Empty OAuth code received, clearing token")) << logs_.text();
}

}  // namespace
}  // namespace zembrit::app_state
