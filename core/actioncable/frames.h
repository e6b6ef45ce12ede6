#pragma once
// The Action Cable wire format: the client's two commands and the reading of incoming frames.
// All frames are compact JSON text; object members keep their insertion order.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zembrit::actioncable {

using Json = nlohmann::ordered_json;

// Compact JSON text (no whitespace); invalid UTF-8 in strings is replaced, never thrown.
std::string compact(const Json& value);

// {"channel":"<name>"}
std::string channel_identifier(std::string_view channel);
// {"command":"subscribe","identifier":"{\"channel\":\"<name>\"}"}
Json subscribe_frame(std::string_view channel);
// {"command":"unsubscribe","identifier":"{\"channel\":\"<name>\"}"}
Json unsubscribe_frame(std::string_view channel);
// {"command":"message","identifier":"...","data":"{\"action\":\"<action>\",...data's members}"}
// A member "action" of `data` gives the action; data that is not an object adds nothing.
Json message_frame(std::string_view channel, std::string_view action, const Json& data);

// What one incoming text frame means.
struct Welcome {};
struct Ping {};
struct ConfirmSubscription {
  std::optional<std::string> channel;  // none when the identifier cannot be read
};
struct RejectSubscription {
  std::optional<std::string> channel;  // none when the identifier cannot be read
};
struct Disconnect {
  std::optional<std::string> reason;
};
struct ChannelMessage {
  std::string channel;
  Json message;
};
struct Ignored {};
using Incoming =
    std::variant<Welcome, Ping, ConfirmSubscription, RejectSubscription, Disconnect, ChannelMessage, Ignored>;

// Fails when the text is not JSON (with the parser's text) or nests deeper than
// json_depth::kMaxDepth.
Result<Incoming> read_frame(std::string_view text);

}  // namespace zembrit::actioncable
