#pragma once
// The result of an OAuth sign-in, handed from the callback route or a deep link to the token
// handling. It has no JSON form; its debug text masks the code.

#include <optional>
#include <string>

#include "types/debug.h"

namespace zembrit {

struct OAuthCallbackEvent {
  std::string code;  // the token handed back
  std::optional<std::string> state;

  bool operator==(const OAuthCallbackEvent&) const = default;
};

// OAuthCallbackEvent { code: "<redacted>", state: Some("..") }
void fmt_debug(const OAuthCallbackEvent& event, std::string& out);

}  // namespace zembrit
