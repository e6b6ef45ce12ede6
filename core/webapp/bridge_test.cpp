// POST "/test": the request record, the reply built from a response record, and the bound on the
// whole exchange.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "async/channel.h"
#include "async/mutex.h"
#include "webapp/http_test_util.h"

namespace zembrit::webapp {
namespace {

// The helpers act on the engine's ends of the channels. take_request uses try_receive and gives
// nullopt when nothing is waiting; put_response uses try_send to put a response in place before
// the call, because the bridge sends its request first and only then waits for a response.
class BridgeTest : public testing::ServiceTest {
 protected:
  std::optional<BridgeRequest> take_request() {
    auto receiver = engine_.bridge_requests.receiver->blocking_lock();
    auto record = receiver->try_receive();
    if (!record) return std::nullopt;
    return *record;
  }
  void put_response(BridgeResponse response) {
    auto sender = engine_.bridge_responses.sender->blocking_lock();
    ASSERT_TRUE(sender->try_send(std::move(response)));
  }
  ServeOptions short_bound() {
    ServeOptions options;
    // A short bound so that calls nobody answers end in 408 within the test's time.
    options.bridge_timeout = std::chrono::milliseconds(300);
    return options;
  }
};

TEST_F(BridgeTest, UnansweredCallsAre408AndNeverWedgeTheRoute) {
  testing::TestServer server(deps_, short_bound());
  auto first = curl({"--data-binary", "abc", server.url("/test")});
  EXPECT_EQ(first.status, 408);
  EXPECT_EQ(first.body, "");
  // The first record still fills the request channel; later calls end at the bound too.
  for (int i = 0; i < 2; ++i) {
    auto later = curl({"--data-binary", "abc", server.url("/test")});
    EXPECT_EQ(later.status, 408);
  }
  // Exactly one record reached the channel: the first call's; the later calls reached their bound
  // before their send went through.
  auto record = take_request();
  ASSERT_TRUE(record);
  EXPECT_EQ(std::string(record->body.begin(), record->body.end()), "abc");
  EXPECT_FALSE(take_request());
}

TEST_F(BridgeTest, RequestRecordAndReplyFromTheResponseRecord) {
  testing::TestServer server(deps_, short_bound());
  BridgeResponse response;
  response.status = 201;
  response.headers = {{"content-length", "999"}, {"x-a", "1"}, {"x-a", "2"}};
  const std::string body = "created";
  response.body.assign(body.begin(), body.end());
  put_response(response);

  // "X-Second" and "x-second" must come out as one lower-case group in their order, and "X-Bin"
  // has non-ASCII bytes, so its value must arrive empty.
  auto reply = curl({"-H", "X-Second: 1", "-H", "X-Bin: caf\xC3\xA9", "-H", "x-second: 2",
                     "--data-binary", "payload", server.url("/test?a=1")});
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, body);
  // The response's "content-length: 999" is dropped; the length comes from the 7-byte body.
  EXPECT_EQ(reply.header("content-length"), "7");
  EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
  std::vector<std::string> xa;
  for (const auto& [name, value] : reply.headers)
    if (name == "x-a") xa.push_back(value);
  // Repeated response headers keep each value, in their order.
  EXPECT_EQ(xa, (std::vector<std::string>{"1", "2"}));

  auto record = take_request();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->method, "POST");
  EXPECT_EQ(record->url, "http://127.0.0.1:8631/test?a=1");
  EXPECT_EQ(std::string(record->body.begin(), record->body.end()), "payload");
  HeaderList interesting;
  for (const auto& h : record->headers)
    if (h.first.starts_with("x-")) interesting.push_back(h);
  EXPECT_EQ(interesting, (HeaderList{{"x-second", "1"}, {"x-second", "2"}, {"x-bin", ""}}));
  for (const auto& [name, value] : record->headers)
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
}

TEST_F(BridgeTest, GetIsRefusedAndPutsNothingOnTheChannel) {
  testing::TestServer server(deps_, short_bound());
  EXPECT_EQ(curl({server.url("/test")}).status, 405);
  EXPECT_FALSE(take_request());
}

// Status 1000 is above 999, "bad name" has a space, which is not a token character, and "a\r\nb"
// has CR and LF; each one must give 500.
TEST_F(BridgeTest, UnsendableResponsesClosedChannelsAndBrokenBodiesAre500) {
  testing::TestServer server(deps_, short_bound());
  for (auto bad : {BridgeResponse{1000, {}, {}}, BridgeResponse{200, {{"bad name", "v"}}, {}},
                   BridgeResponse{200, {{"x", "a\r\nb"}}, {}}}) {
    put_response(bad);
    EXPECT_EQ(curl({"-X", "POST", server.url("/test")}).status, 500);
    // Takes the record this call sent, so the request channel is empty for the next call.
    take_request();
  }

  // A chunked body that breaks off inside its framing.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), server.port()});
    std::string request =
        "POST /test HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string out;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(out), ec);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 500 ")) << out;
  }
  // The broken body never made a request record.
  EXPECT_FALSE(take_request());

  {
    // With the engine's response sender replaced by a default-constructed one, the call must end
    // in 500 rather than wait out the bound as 408.
    auto sender = engine_.bridge_responses.sender->blocking_lock();
    *sender = async::Sender<BridgeResponse>();
  }
  EXPECT_EQ(curl({"-X", "POST", server.url("/test")}).status, 500);
  // Takes the record that the previous call did send.
  take_request();
  {
    // With the engine's request receiver replaced as well, the exchange yields no response and the
    // call is again 500.
    auto receiver = engine_.bridge_requests.receiver->blocking_lock();
    *receiver = async::Receiver<BridgeRequest>();
  }
  EXPECT_EQ(curl({"-X", "POST", server.url("/test")}).status, 500);
}

}  // namespace
}  // namespace zembrit::webapp
