// GET "/oauth/callback": the sign-in token from the browser.

#include <optional>
#include <string>

#include "app_state/oauth_callbacks.h"
#include "types/url.h"
#include "webapp/deadline.h"
#include "webapp/handlers.h"

namespace zembrit::webapp {
namespace {

struct OAuthCallbackQuery {
  std::string token;
  std::optional<std::string> state;
};

// The query as a form: "token" required, "state" optional, each at most once, other keys
// ignored. Errors are the texts clients see after "Failed to deserialize query string: ".
Result<OAuthCallbackQuery> decode_query(std::string_view query) {
  std::optional<std::string> token;
  std::optional<std::string> state;
  for (auto& [key, value] : url::parse_form_urlencoded(query)) {
    std::optional<std::string>* slot = key == "token" ? &token : key == "state" ? &state : nullptr;
    if (!slot) continue;
    if (*slot) return failf("duplicate field `{}`", key);
    *slot = std::move(value);
  }
  if (!token) return fail("missing field `token`");
  return OAuthCallbackQuery{std::move(*token), std::move(state)};
}

}  // namespace

boost::asio::awaitable<HttpResponse> oauth_callback(const app_state::SignInDeps& sign_in,
                                                    HttpRequest request,
                                                    std::chrono::milliseconds send_timeout) {
  auto query = decode_query(request.query);
  if (!query)
    co_return text_reply(400, kPlainText,
                         "Failed to deserialize query string: " + query.error().message);

  // Only the answer to a sign-in this program started signs the user in; a refused callback
  // stores its token nowhere. The hand-over waits for the token task at most send_timeout.
  auto handed = co_await within(send_timeout,
                                app_state::accept_oauth_callback(sign_in, std::move(query->token),
                                                                 std::move(query->state)));
  if (handed && !*handed && handed->error().code == app_state::kCallbackRefused)
    co_return text_reply(403, kPlainText, "Sign-in refused");
  if (!handed || !*handed) co_return status_reply(500);
  co_return text_reply(200, "text/html", "OAuth callback successful");
}

}  // namespace zembrit::webapp
