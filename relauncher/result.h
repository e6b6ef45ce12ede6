#pragma once
// Failures are values: the readable text of what went wrong.

#include <expected>
#include <string>

namespace zembrit::relauncher {

template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace zembrit::relauncher
