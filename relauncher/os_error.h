#pragma once
// The operating system's text for an error code, written as "<text> (os error <code>)".

#include <string>
#include <system_error>

namespace zembrit::relauncher {

std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);

}  // namespace zembrit::relauncher
