// The one place of the sign-in's last steps that reads the engine context: its deps and the
// context-taking forms of the entry points.

#include "app_state/oauth_callbacks.h"

#include "context/context.h"

namespace zembrit::app_state {

SignInDeps sign_in_deps(const std::shared_ptr<AppContext>& context) {
  return SignInDeps{
      .preference_dir = context->preference_dir,
      .pending = context_handle(context, &AppContext::sign_in),
      .token = context_handle(context, &AppContext::oauth_token_lock),
      .callbacks_out = context->oauth_callback_sender,
      .callbacks_in = context->oauth_callback_receiver,
  };
}

boost::asio::awaitable<Result<>> accept_oauth_callback(AppContext& ctx, std::string code,
                                                       std::optional<std::string> state) {
  // Handles without ownership: the caller keeps the context alive for the call.
  const std::shared_ptr<void> unowned;
  SignInDeps deps{
      .preference_dir = ctx.preference_dir,
      .pending = std::shared_ptr<SignInGuard>(unowned, &ctx.sign_in),
      .token = std::shared_ptr<OAuthToken>(unowned, &ctx.oauth_token_lock),
      .callbacks_out = ctx.oauth_callback_sender,
      .callbacks_in = ctx.oauth_callback_receiver,
  };
  auto op = accept_oauth_callback(deps, std::move(code), std::move(state));
  co_return co_await std::move(op);
}

boost::asio::awaitable<void> handle_oauth_callbacks(std::shared_ptr<AppContext> ctx) {
  auto op = handle_oauth_callbacks(sign_in_deps(ctx));
  co_await std::move(op);
}

}  // namespace zembrit::app_state
