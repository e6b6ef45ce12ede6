#pragma once
// Failures are values: a readable text naming the failed step and then its cause.

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace zembrit {

struct Error {
  std::string message;
  // A numeric code where the failing interface has one (Win32-style codes from the platform
  // layer, HTTP statuses, ...); 0 when there is none.
  long code = 0;

  Error() = default;
  explicit Error(std::string text, long error_code = 0) : message(std::move(text)), code(error_code) {}

  // "Failed to save print job: " + cause.
  Error context(std::string_view step) const {
    return Error(fmt::format("{}{}", step, message), code);
  }
  const std::string& what() const { return message; }
  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, long code = 0) {
  return std::unexpected<Error>(Error(std::move(text), code));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace zembrit

template <>
struct fmt::formatter<zembrit::Error> : fmt::formatter<std::string_view> {
  auto format(const zembrit::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
