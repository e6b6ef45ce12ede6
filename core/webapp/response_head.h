#pragma once
// The head of a reply as the listener sends it, written without building Beast's message:
//   "HTTP/1.1 200 OK\r\n" + the reply's headers in order + "Connection: ..." where the version and
//   keep-alive need it + "Content-Length: N\r\n\r\n"
// byte for byte what Beast's serializer writes for the same reply. Replies where Beast would do
// more (a header of its own: Connection, Content-Length, Transfer-Encoding; names given twice;
// values it trims or refuses; statuses without a body or without a standard reason) get nullopt,
// and the listener lets Beast write them. A reply with a body stream has "Transfer-Encoding:
// chunked" in place of the length (HTTP/1.0: neither, the body ends with the connection).

#include <optional>
#include <string>

#include "webapp/http_message.h"

namespace zembrit::webapp {

std::optional<std::string> response_head(const HttpResponse& reply, unsigned version, bool keep_alive);

}  // namespace zembrit::webapp
