#include "app_state/oauth_callbacks.h"

#include "app_state/log_target.h"
#include "app_state/preferences_file.h"
#include "app_state/token_store.h"
#include "context/context.h"
#include "log/log.h"
#include "types/oauth_callback.h"

namespace zembrit::app_state {

namespace {

void sign_out(AppContext& ctx) {
  log::info(kTarget, "Empty OAuth code received, clearing token");
  ctx.set_oauth_token(std::nullopt);
  if (auto removed = remove_oauth_token(ctx.preference_dir); !removed)
    log::error(kTarget, "Failed to remove OAuth token file: {}", removed.error().message);
  else
    log::info(kTarget, "Signed out: OAuth token removed");
}

void store_token(AppContext& ctx, const std::string& code) {
  auto loaded = load_preferences_from(ctx.preference_dir);
  if (auto saved = save_oauth_token(ctx.preference_dir, code); !saved) {
    log::error(kTarget, "Failed to store OAuth token: {}", saved.error().message);
    return;
  }
  log::info(kTarget, "OAuth token stored successfully using TOML preferences");
  ctx.set_oauth_token(code);
  if (loaded.source == PreferencesSource::Unusable) {
    log::warn(kTarget, "Not saving preferences: {} could not be read and is left unchanged",
              preferences_path(ctx.preference_dir).string());
  } else if (auto saved = save_preferences(loaded.preferences, ctx.preference_dir); !saved) {
    log::error(kTarget, "Failed to save preferences: {}", saved.error().message);
  }
  log::info(kTarget, "OAuth callback processed, token stored in TOML format");
}

}  // namespace

boost::asio::awaitable<Result<>> accept_oauth_callback(AppContext& ctx, std::string code,
                                                       std::optional<std::string> state) {
  if (auto checked = ctx.sign_in.check(state); !checked) {
    log::warn(kTarget, "Refused OAuth callback: {}", checked.error().message);
    co_return std::unexpected(
        Error(fmt::format("Refused OAuth callback: {}", checked.error().message), kCallbackRefused));
  }
  co_return co_await ctx.send_oauth_callback(std::move(code), std::move(state));
}

boost::asio::awaitable<void> handle_oauth_callbacks(std::shared_ptr<AppContext> ctx) {
  while (true) {
    auto event = co_await ctx->recv_oauth_callback();
    if (!event) co_return;
    log::debug(kTarget, "Received OAuth callback: {}", event->state.value_or(""));
    if (event->code.empty()) {
      sign_out(*ctx);
      continue;
    }
    store_token(*ctx, event->code);
  }
}

}  // namespace zembrit::app_state
