#pragma once
// HTTP status codes as error texts show them: the number, a blank and the standard reason
// phrase ("404 Not Found"); "<unknown status code>" in place of the phrase when there is none.
// The phrase a server sent is never used.

#include <string>
#include <string_view>

namespace zembrit {

// The standard reason phrase, empty when the code has none.
std::string_view http_reason_phrase(int status);
std::string http_status_text(int status);

}  // namespace zembrit
