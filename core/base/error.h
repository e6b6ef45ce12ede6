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

// Propagating a failed Result to the caller.
//
//   auto job = ZEMBRIT_TRY(load_job(id));   // the value, moved out of the Result
//   ZEMBRIT_TRY(save(job));                  // Result<>: only the check
//
// ZEMBRIT_TRY(expr) evaluates `expr` once; when it holds an error, the enclosing function returns
// that error unchanged (so its return type must accept it); otherwise the macro's value is the
// Result's value. It is a GNU statement expression and uses `return`, so it has no place in a
// coroutine. There, use the statement forms, which may wrap a co_await (g++ 12 fails on a co_await
// inside a statement expression):
//
//   ZEMBRIT_CO_TRY_ASSIGN(auto connection, co_await connect(target));
//   ZEMBRIT_CO_TRY(co_await send(frame));
//
// ZEMBRIT_CO_TRY_ASSIGN(lhs, expr) is two statements followed by `lhs = value`: `lhs` is a
// declaration or an assignable target; the macro is not the body of an unbraced if or loop.
#define ZEMBRIT_TRY(...)                                                              \
  __extension__({                                                                     \
    auto zembrit_try_result_ = (__VA_ARGS__);                                         \
    if (!zembrit_try_result_.has_value()) [[unlikely]]                                \
      return ::std::unexpected(::std::move(zembrit_try_result_).error());             \
    *::std::move(zembrit_try_result_);                                                \
  })

#define ZEMBRIT_CO_TRY(...)                                                           \
  do {                                                                                \
    if (auto zembrit_try_result_ = (__VA_ARGS__); !zembrit_try_result_.has_value())   \
      [[unlikely]] co_return ::std::unexpected(::std::move(zembrit_try_result_).error()); \
  } while (false)

#define ZEMBRIT_CO_TRY_ASSIGN(lhs, ...) \
  ZEMBRIT_CO_TRY_ASSIGN_(ZEMBRIT_TRY_CONCAT_(zembrit_try_result_, __COUNTER__), lhs, __VA_ARGS__)
#define ZEMBRIT_CO_TRY_ASSIGN_(result, lhs, ...)                                      \
  auto result = (__VA_ARGS__);                                                        \
  if (!result.has_value()) [[unlikely]]                                               \
    co_return ::std::unexpected(::std::move(result).error());                         \
  lhs = *::std::move(result)
#define ZEMBRIT_TRY_CONCAT_(a, b) ZEMBRIT_TRY_CONCAT2_(a, b)
#define ZEMBRIT_TRY_CONCAT2_(a, b) a##b

template <>
struct fmt::formatter<zembrit::Error> : fmt::formatter<std::string_view> {
  auto format(const zembrit::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
