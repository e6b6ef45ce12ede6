#pragma once
// What the sign-in's last steps use of the engine: the folder of the token file and the
// preferences, the pending sign-ins, the OAuth token and both ends of the callback channel.
//
//   async::spawn(io, app_state::handle_oauth_callbacks(app_state::sign_in_deps(ctx)), detached);

#include <filesystem>
#include <memory>

#include "context/oauth_channel.h"
#include "context/settings_cells.h"
#include "context/sign_in.h"

namespace zembrit {
class AppContext;
}

namespace zembrit::app_state {

struct SignInDeps {
  std::filesystem::path preference_dir;
  std::shared_ptr<SignInGuard> pending;
  std::shared_ptr<OAuthToken> token;
  OAuthCallbackSender callbacks_out;
  OAuthCallbackReceiver callbacks_in;
};

// The deps of `context`; each handle keeps the context alive.
SignInDeps sign_in_deps(const std::shared_ptr<AppContext>& context);

}  // namespace zembrit::app_state
