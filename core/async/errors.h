#pragma once
// Outcomes of the channel operations that are not a value.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zembrit::async {

// The text of a send or receive on a channel whose other side is gone (or closed).
inline constexpr std::string_view kChannelClosed = "channel closed";

enum class TrySendError { Full, Closed };
enum class TryReceiveError { Empty, Closed };

inline std::string_view message(TrySendError e) {
  return e == TrySendError::Full ? "no available capacity" : kChannelClosed;
}
inline std::string_view message(TryReceiveError e) {
  return e == TryReceiveError::Empty ? "receiving on an empty channel"
                                     : "receiving on a closed channel";
}

// A value that could not be sent, handed back with the reason.
template <class T>
struct TrySendFailure {
  TrySendError error;
  T value;
  std::string_view message() const { return async::message(error); }
};

// Why a broadcast receive gave no value.
struct ReceiveError {
  enum Kind { Closed, Lagged, Empty } kind;
  // Lagged: how many events were overwritten before this receiver read them.
  std::uint64_t missed = 0;

  std::string message() const {
    switch (kind) {
      case Closed: return std::string(kChannelClosed);
      case Lagged: return fmt::format("channel lagged by {}", missed);
      case Empty: return "channel empty";
    }
    return {};
  }
  bool operator==(const ReceiveError&) const = default;
};

}  // namespace zembrit::async
