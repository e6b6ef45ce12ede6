// GET "/oauth/callback": query decoding, the hand-over on the callback channel, its bound and the
// sign-in check.

#include <gtest/gtest.h>

#include "async/channel.h"
#include "async/mutex.h"
#include "tests/support/log_capture.h"
#include "types/oauth_callback.h"
#include "webapp/http_test_util.h"

namespace zembrit::webapp {
namespace {

// Runs the callback route on a test server and reads what the handler handed over from the
// engine's callback channel.
class OAuthCallbackTest : public testing::ServiceTest {
 protected:
  // Takes at most one event under the receiver's lock, without waiting; empty when nothing was
  // sent, so each check also leaves the channel drained.
  std::optional<OAuthCallbackEvent> take_event() {
    auto receiver = engine_.oauth_callbacks.receiver->blocking_lock();
    auto event = receiver->try_receive();
    if (!event) return std::nullopt;
    return *event;
  }
};

// One row: the query, the expected status and body, and what should reach the channel and the
// token store.
struct CallbackCase {
  std::string query;
  int status;
  std::string body;
  std::optional<std::string> code;   // handed over (absent: nothing sent)
  bool with_state = false;            // the event carries the pending sign-in's state
};

// `query` with "STATE" replaced by `state`.
std::string with(std::string query, const std::string& state) {
  // Only the first "STATE" is replaced, 5 being its length. In the row with two state fields, the
  // second stays literal, and decoding still fails on the duplicate.
  if (auto at = query.find("STATE"); at != std::string::npos) query.replace(at, 5, state);
  return query;
}

TEST_F(OAuthCallbackTest, QueryDecodingAndHandOver) {
  testing::TestServer server(deps_);
  const std::string ok = "OAuth callback successful";
  const std::string prefix = "Failed to deserialize query string: ";
  // The rows cover key order, an empty or valueless token, percent and plus decoding, an
  // undecodable byte that is replaced rather than refused, and unknown or empty keys. They also
  // cover the refusal and decoding errors.
  const std::vector<CallbackCase> cases = {
      {"?token=abc&state=STATE", 200, ok, "abc", true},
      {"?state=STATE&token=abc", 200, ok, "abc", true},
      {"?token=&state=STATE", 200, ok, "", true},
      {"?token&state=STATE", 200, ok, "", true},
      {"?token=a%20b+c&state=STATE", 200, ok, "a b c", true},
      {"?token=%FF&state=STATE", 200, ok, "\xEF\xBF\xBD", true},
      {"?other=1&token=t&&x&state=STATE", 200, ok, "t", true},
      // While a sign-in is pending, a callback without its state is refused and stores nothing.
      {"?token=abc", 403, "Sign-in refused", std::nullopt},
      {"?token=", 403, "Sign-in refused", std::nullopt},
      {"?token=a&token=b", 400, prefix + "duplicate field `token`", std::nullopt},
      {"?token=a&state=STATE&state=STATE", 400, prefix + "duplicate field `state`", std::nullopt},
      {"?state=STATE", 400, prefix + "missing field `token`", std::nullopt},
      {"", 400, prefix + "missing field `token`", std::nullopt},
  };
  // Each row starts from the token "before" and a fresh pending sign-in, so a row that stores
  // nothing shows up as that token unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    engine_.token->set("before");
    engine_.sign_in->cancel();
    const std::string state = engine_.sign_in->begin();
    auto reply = curl({server.url("/oauth/callback" + with(c.query, state))});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // Only success is HTML; refusals and decoding errors come as plain text.
    EXPECT_EQ(reply.header("content-type"),
              c.status == 200 ? "text/html" : "text/plain; charset=utf-8");
    auto event = take_event();
    if (c.code) {
      ASSERT_TRUE(event);
      EXPECT_EQ(event->code, *c.code);
      EXPECT_EQ(event->state, c.with_state ? std::optional<std::string>(state) : std::nullopt);
      // An accepted callback stores its code as the token, an empty one included.
      EXPECT_EQ(engine_.token->get(), c.code);
    } else {
      EXPECT_FALSE(event);
      EXPECT_EQ(engine_.token->get(), "before");
    }
  }
}

TEST_F(OAuthCallbackTest, HeadHandsTheTokenOverWithoutBody) {
  testing::TestServer server(deps_);
  const std::string state = engine_.sign_in->begin();
  auto reply = curl({"-I", server.url("/oauth/callback?token=t&state=" + state)});
  EXPECT_EQ(reply.status, 200);
  // 25 is the length of "OAuth callback successful": the HEAD reply counts the body it leaves out.
  EXPECT_EQ(reply.header("content-length"), "25");
  auto event = take_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->code, "t");
}

// With a 200 ms bound, a hand-over that cannot complete ends as a 500 instead of holding the
// request.
TEST_F(OAuthCallbackTest, UntakenEventOrGoneReceiverIs500) {
  ServeOptions options;
  options.oauth_send_timeout = std::chrono::milliseconds(200);
  testing::TestServer server(deps_, options);
  EXPECT_EQ(curl({server.url("/oauth/callback?token=first&state=" + engine_.sign_in->begin())}).status, 200);
  // Nobody took the first event: the second waits for room only as long as the bound.
  auto waited = curl({server.url("/oauth/callback?token=second&state=" + engine_.sign_in->begin())});
  EXPECT_EQ(waited.status, 500);
  EXPECT_EQ(waited.body, "");
  // The event that timed out was never queued: the one left is still the first.
  EXPECT_EQ(take_event()->code, "first");
  {
    auto receiver = engine_.oauth_callbacks.receiver->blocking_lock();
    *receiver = async::Receiver<OAuthCallbackEvent>();
  }
  auto gone = curl({server.url("/oauth/callback?token=third&state=" + engine_.sign_in->begin())});
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "");
}

TEST_F(OAuthCallbackTest, CallbacksAnsweringNoPendingSignInAreRefused) {
  testing::TestServer server(deps_);
  zembrit::testing::LogCapture logs;
  // No sign-in pending yet: even a well-formed callback is refused.
  auto unasked = curl({server.url("/oauth/callback?token=secret-token")});
  EXPECT_EQ(unasked.status, 403);
  EXPECT_EQ(unasked.body, "Sign-in refused");
  const std::string state = engine_.sign_in->begin();
  auto forged = curl({server.url("/oauth/callback?token=secret-token&state=forged")});
  EXPECT_EQ(forged.status, 403);
  // A page that cannot know the state leaves it out: refused the same way.
  auto stateless = curl({server.url("/oauth/callback?token=secret-token")});
  EXPECT_EQ(stateless.status, 403);
  EXPECT_EQ(stateless.body, "Sign-in refused");
  EXPECT_FALSE(take_event());
  EXPECT_EQ(engine_.token->get(), std::nullopt);
  // Each of the three refusals logs once, and the token itself never reaches the log.
  EXPECT_EQ(logs.count("Refused OAuth callback"), 3u) << logs.text();
  EXPECT_TRUE(logs.contains("Refused OAuth callback: the callback carries no state")) << logs.text();
  EXPECT_FALSE(logs.contains("secret-token")) << logs.text();

  EXPECT_EQ(curl({server.url("/oauth/callback?token=t2&state=" + state)}).status, 200);
  EXPECT_EQ(engine_.token->get(), "t2");
  // The sign-in is over: its answer does not count twice.
  take_event();
  EXPECT_EQ(curl({server.url("/oauth/callback?token=t3&state=" + state)}).status, 403);
}

}  // namespace
}  // namespace zembrit::webapp
