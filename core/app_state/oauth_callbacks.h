#pragma once
// The sign-in's last steps. Callers that receive a token from outside (the OAuth callback route,
// a deep link) hand it over with accept_oauth_callback, which refuses callbacks that answer no
// sign-in this program began; the engine thread runs handle_oauth_callbacks, the only consumer
// of the engine's OAuth callback channel, which stores each token in oauth_token.toml.
//
//   // HTTP route / deep link, on the sign-in deps it was given:
//   auto handed = co_await app_state::accept_oauth_callback(deps, code, state);
//   if (!handed && handed.error().code == app_state::kCallbackRefused) ...403 / drop...
//   // engine thread:
//   async::spawn(io, app_state::handle_oauth_callbacks(sign_in_deps(ctx)), boost::asio::detached);

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_state/deps.h"
#include "base/error.h"

namespace zembrit::app_state {

// Error::code of a refused callback (the HTTP status the route answers with).
inline constexpr long kCallbackRefused = 403;

// Checks the callback against the pending sign-ins (SignInGuard). A refused callback
// stores its token nowhere and is logged at WARN "Refused OAuth callback: <reason>" (never the
// token); the result is then an error "Refused OAuth callback: <reason>" with the code
// kCallbackRefused. An accepted one goes through send_oauth_callback (context/oauth_channel.h),
// whose failure is returned as it is.
boost::asio::awaitable<Result<>> accept_oauth_callback(const SignInDeps& deps, std::string code,
                                                       std::optional<std::string> state);

// Runs until the OAuth callback channel closes. Each event: an empty code signs out (no OAuth
// token, the token file removed); otherwise the token is saved to the token file, set as the
// OAuth token, and the preferences are written back (not when the preferences file exists but
// could not be read: it is left for the user to mend).
boost::asio::awaitable<void> handle_oauth_callbacks(SignInDeps deps);

}  // namespace zembrit::app_state
