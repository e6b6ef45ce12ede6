#pragma once
// Bytes read as UTF-8, with every invalid sequence replaced by U+FFFD.

#include <string>
#include <string_view>

namespace zembrit::relauncher {

std::string utf8_lossy(std::string_view bytes);

}  // namespace zembrit::relauncher
