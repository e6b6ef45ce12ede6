// GET "/oauth/callback": the sign-in token from the browser.

#include <optional>
#include <string>

#include "context/context.h"
#include "log/log.h"
#include "types/url.h"
#include "webapp/deadline.h"
#include "webapp/handlers.h"

namespace zembrit::webapp {
namespace {

constexpr std::string_view kTarget = "zembrit::webapp";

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

boost::asio::awaitable<HttpResponse> oauth_callback(std::shared_ptr<AppContext> ctx,
                                                    HttpRequest request, SignInCheck check,
                                                    std::chrono::milliseconds send_timeout) {
  auto query = decode_query(request.query);
  if (!query)
    co_return text_reply(400, kPlainText,
                         "Failed to deserialize query string: " + query.error().message);

  // Only the answer to a sign-in this program started may sign it in; anything else is refused
  // before the token goes anywhere.
  if (check) {
    if (auto accepted = check(query->state); !accepted) {
      log::warn(kTarget, "Refused OAuth callback from {}: {}", request.peer_address,
                accepted.error());
      co_return text_reply(403, kPlainText, "Sign-in refused");
    }
  }

  auto sent = co_await within(send_timeout,
                              ctx->send_oauth_callback(std::move(query->token),
                                                       std::move(query->state)));
  if (!sent || !*sent) co_return status_reply(500);
  co_return text_reply(200, "text/html", "OAuth callback successful");
}

}  // namespace zembrit::webapp
