// The one place of the sign-in's last steps that reads the engine context: its deps.

#include "app_state/deps.h"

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

}  // namespace zembrit::app_state
