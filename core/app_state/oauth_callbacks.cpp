/*
 * Finishes sign-in in two steps. accept_oauth_callback checks that a callback answers a pending
 * sign-in before passing its code into the engine's OAuth callback channel. handle_oauth_callbacks
 * drains that channel: an empty code signs out, and any other code is stored as the token in the
 * token file and the shared token, after which the preferences are written back. The channel
 * separates the callers that receive codes from the one loop that writes the files.
 */
#include "app_state/oauth_callbacks.h"

#include "app_state/log_target.h"
#include "app_state/preferences_file.h"
#include "app_state/token_store.h"
#include "log/log.h"
#include "types/oauth_callback.h"

namespace zembrit::app_state {

namespace {

void sign_out(const SignInDeps& deps) {
  log::info(kTarget, "Empty OAuth code received, clearing token");
  // The in-memory token is cleared first, so the session counts as signed out even when the file
  // cannot be removed.
  deps.token->set(std::nullopt);
  if (auto removed = remove_oauth_token(deps.preference_dir); !removed)
    log::error(kTarget, "Failed to remove OAuth token file: {}", removed.error().message);
  else
    log::info(kTarget, "Signed out: OAuth token removed");
}

void store_token(const SignInDeps& deps, const std::string& code) {
  // Preferences are read before the token file is written. A failed token write returns early and
  // leaves both the in-memory token and the preferences untouched.
  auto loaded = load_preferences_from(deps.preference_dir);
  if (auto saved = save_oauth_token(deps.preference_dir, code); !saved) {
    log::error(kTarget, "Failed to store OAuth token: {}", saved.error().message);
    return;
  }
  log::info(kTarget, "OAuth token stored successfully using TOML preferences");
  deps.token->set(code);
  // An unreadable preferences file is not overwritten with the values loaded in its place,
  // although the token has already been stored.
  if (loaded.source == PreferencesSource::Unusable) {
    log::warn(kTarget, "Not saving preferences: {} could not be read and is left unchanged",
              preferences_path(deps.preference_dir).string());
  } else if (auto saved = save_preferences(loaded.preferences, deps.preference_dir); !saved) {
    log::error(kTarget, "Failed to save preferences: {}", saved.error().message);
  }
  log::info(kTarget, "OAuth callback processed, token stored in TOML format");
}

}  // namespace

boost::asio::awaitable<Result<>> accept_oauth_callback(const SignInDeps& deps, std::string code,
                                                       std::optional<std::string> state) {
  // The state is checked before anything is sent, so a refused callback never reaches the channel
  // or the token.
  if (auto checked = deps.pending->check(state); !checked) {
    log::warn(kTarget, "Refused OAuth callback: {}", checked.error().message);
    co_return std::unexpected(
        Error(fmt::format("Refused OAuth callback: {}", checked.error().message), kCallbackRefused));
  }
  auto op = send_oauth_callback(*deps.token, deps.callbacks_out, std::move(code), std::move(state));
  co_return co_await std::move(op);
}

boost::asio::awaitable<void> handle_oauth_callbacks(SignInDeps deps) {
  while (true) {
    auto event = co_await receive_oauth_callback(deps.callbacks_in);
    // An empty event means the channel has closed, which ends the loop.
    if (!event) co_return;
    log::debug(kTarget, "Received OAuth callback: {}", event->state.value_or(""));
    if (event->code.empty()) {
      sign_out(deps);
      continue;
    }
    store_token(deps, event->code);
  }
}
}  // namespace zembrit::app_state
