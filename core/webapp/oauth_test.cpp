// GET "/oauth/callback": query decoding, the hand-over to the context, its bound and the
// sign-in check.

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "webapp/http_test_util.h"

namespace zembrit::webapp {
namespace {

class OAuthCallbackTest : public testing::ServiceTest {
 protected:
  std::optional<OAuthCallbackEvent> take_event() {
    auto receiver = ctx_->oauth_callback_receiver->blocking_lock();
    auto event = receiver->try_receive();
    if (!event) return std::nullopt;
    return *event;
  }
};

struct CallbackCase {
  std::string query;
  int status;
  std::string body;
  std::optional<std::string> code;   // handed over (absent: nothing sent)
  std::optional<std::string> state;
};

TEST_F(OAuthCallbackTest, QueryDecodingAndHandOver) {
  testing::TestServer server(ctx_);
  const std::string ok = "OAuth callback successful";
  const std::string prefix = "Failed to deserialize query string: ";
  const std::vector<CallbackCase> cases = {
      {"?token=abc&state=xyz", 200, ok, "abc", "xyz"},
      {"?token=abc", 200, ok, "abc", std::nullopt},
      {"?token=", 200, ok, "", std::nullopt},
      {"?token", 200, ok, "", std::nullopt},
      {"?token=a%20b+c&state=s%2Bt", 200, ok, "a b c", "s+t"},
      {"?token=%FF", 200, ok, "\xEF\xBF\xBD", std::nullopt},
      {"?other=1&token=t&&x", 200, ok, "t", std::nullopt},
      {"?token=a&token=b", 400, prefix + "duplicate field `token`", std::nullopt, std::nullopt},
      {"?token=a&state=1&state=2", 400, prefix + "duplicate field `state`", std::nullopt,
       std::nullopt},
      {"?state=s", 400, prefix + "missing field `token`", std::nullopt, std::nullopt},
      {"", 400, prefix + "missing field `token`", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ctx_->set_oauth_token("before");
    auto reply = curl({server.url("/oauth/callback" + c.query)});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("content-type"),
              c.status == 200 ? "text/html" : "text/plain; charset=utf-8");
    auto event = take_event();
    if (c.code) {
      ASSERT_TRUE(event);
      EXPECT_EQ(event->code, *c.code);
      EXPECT_EQ(event->state, c.state);
      EXPECT_EQ(ctx_->oauth_token(), c.code);
    } else {
      EXPECT_FALSE(event);
      EXPECT_EQ(ctx_->oauth_token(), "before");
    }
  }
}

TEST_F(OAuthCallbackTest, HeadHandsTheTokenOverWithoutBody) {
  testing::TestServer server(ctx_);
  auto reply = curl({"-I", server.url("/oauth/callback?token=t")});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-length"), "25");
  auto event = take_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->code, "t");
}

TEST_F(OAuthCallbackTest, UntakenEventOrGoneReceiverIs500) {
  ServeOptions options;
  options.oauth_send_timeout = std::chrono::milliseconds(200);
  testing::TestServer server(ctx_, options);
  EXPECT_EQ(curl({server.url("/oauth/callback?token=first")}).status, 200);
  // Nobody took the first event: the second waits for room only as long as the bound.
  auto waited = curl({server.url("/oauth/callback?token=second")});
  EXPECT_EQ(waited.status, 500);
  EXPECT_EQ(waited.body, "");
  EXPECT_EQ(take_event()->code, "first");
  {
    auto receiver = ctx_->oauth_callback_receiver->blocking_lock();
    *receiver = async::Receiver<OAuthCallbackEvent>();
  }
  auto gone = curl({server.url("/oauth/callback?token=third")});
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "");
}

TEST_F(OAuthCallbackTest, RefusedSignInStoresNothingAndLogsNoToken) {
  ServeOptions options;
  std::vector<std::optional<std::string>> asked;
  options.sign_in_check = [&asked](const std::optional<std::string>& state) -> Result<> {
    asked.push_back(state);
    if (state == "good") return {};
    return fail("the state does not match the pending sign-in");
  };
  testing::TestServer server(ctx_, options);
  zembrit::testing::LogCapture logs;
  auto refused = curl({server.url("/oauth/callback?token=secret-token&state=evil")});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Sign-in refused");
  EXPECT_FALSE(take_event());
  EXPECT_EQ(ctx_->oauth_token(), std::nullopt);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "the state does not match the pending sign-in"));
  EXPECT_FALSE(logs.contains("secret-token")) << logs.text();

  EXPECT_EQ(curl({server.url("/oauth/callback?token=t2&state=good")}).status, 200);
  EXPECT_EQ(ctx_->oauth_token(), "t2");
  EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{"evil", "good"}));
}

}  // namespace
}  // namespace zembrit::webapp
