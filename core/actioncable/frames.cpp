/*
 * Builds the JSON frames the client sends to an Action Cable server and sorts the text frames it
 * receives. Outgoing frames nest JSON as text: channel_identifier yields a compact object string
 * that every command carries as its "identifier", and message_frame also turns its body into a
 * string under "data". read_frame reverses this. It bounds the nesting depth before any parse and
 * reads the channel back out of the identifier string through identifier_channel.
 */
#include "actioncable/frames.h"

#include "base/json_depth.h"

namespace zembrit::actioncable {

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string channel_identifier(std::string_view channel) {
  Json identifier = Json::object();
  identifier["channel"] = std::string(channel);
  return compact(identifier);
}

namespace {

Json command_frame(std::string_view command, std::string_view channel) {
  Json frame = Json::object();
  frame["command"] = std::string(command);
  frame["identifier"] = channel_identifier(channel);
  return frame;
}

}  // namespace

Json subscribe_frame(std::string_view channel) { return command_frame("subscribe", channel); }

Json unsubscribe_frame(std::string_view channel) { return command_frame("unsubscribe", channel); }

Json message_frame(std::string_view channel, std::string_view action, const Json& data) {
  Json body = Json::object();
  body["action"] = std::string(action);
  // The members are copied after "action" is set, so a member named "action" in data overwrites
  // the argument. Arrays, strings and null add nothing.
  if (data.is_object())
    for (const auto& [key, value] : data.items()) body[key] = value;
  Json frame = Json::object();
  frame["command"] = "message";
  frame["identifier"] = channel_identifier(channel);
  frame["data"] = compact(body);
  return frame;
}

namespace {

// The channel named by an identifier member: a JSON string holding an object with a string
// member "channel".
std::optional<std::string> identifier_channel(const Json& frame) {
  auto it = frame.find("identifier");
  if (it == frame.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  // The depth check runs on the inner text too, since the outer check saw it only as one string.
  if (!json_depth::check(text)) return std::nullopt;
  // With exceptions off, unparsable text yields a discarded value, which then fails the is_object
  // check below.
  Json identifier = Json::parse(text, nullptr, false);
  if (!identifier.is_object()) return std::nullopt;
  auto channel = identifier.find("channel");
  if (channel == identifier.end() || !channel->is_string()) return std::nullopt;
  return channel->get<std::string>();
}

}  // namespace

Result<Incoming> read_frame(std::string_view text) {
  // Deeper values would be copied and written out recursively further on.
  ZEMBRIT_TRY(json_depth::check(text));
  Json frame;
  try {
    frame = Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  // Valid JSON that is not an object, such as an array or a number, is ignored rather than
  // reported as an error.
  if (!frame.is_object()) return Incoming{Ignored{}};
  if (auto type = frame.find("type"); type != frame.end() && type->is_string()) {
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "welcome") return Incoming{Welcome{}};
    if (kind == "ping") return Incoming{Ping{}};
    if (kind == "confirm_subscription") return Incoming{ConfirmSubscription{identifier_channel(frame)}};
    if (kind == "reject_subscription") return Incoming{RejectSubscription{identifier_channel(frame)}};
    if (kind == "disconnect") {
      Disconnect disconnect;
      if (auto reason = frame.find("reason"); reason != frame.end() && reason->is_string())
        disconnect.reason = reason->get<std::string>();
      return Incoming{std::move(disconnect)};
    }
  }
  // A "type" that is absent, not a string or not one of the five known kinds falls through to
  // here. Such a frame becomes a channel message only when it has "message" and an identifier that
  // names a channel.
  auto message = frame.find("message");
  if (message == frame.end()) return Incoming{Ignored{}};
  auto channel = identifier_channel(frame);
  if (!channel) return Incoming{Ignored{}};
  return Incoming{ChannelMessage{std::move(*channel), std::move(*message)}};
}

}  // namespace zembrit::actioncable
