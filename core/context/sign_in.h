#pragma once
// Pending sign-ins, so that only the answer to a sign-in this program started can sign it in.
// Without it any web page could sign the user in to a foreign account through the OAuth
// callback route or a deep link (login CSRF).
//
//   std::string state = ctx->sign_in.begin();      // the sign-in action: add it to the URL
//   if (auto ok = ctx->sign_in.check(state); !ok)  // a callback: refuse, store nothing
//     ...ok.error().message...
//
// A callback is accepted while a sign-in is pending and its state equals a pending state; one
// without a state is refused. Acceptance ends every pending sign-in. Pending sign-ins expire
// after 15 minutes. (The script operation's sign-out does not come through here.)

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace zembrit {

class SignInGuard {
 public:
  static constexpr std::chrono::minutes kLifetime{15};
  // Sign-ins begun again while one is pending (a second click, a second browser tab) keep the
  // earlier states valid, up to this many.
  static constexpr std::size_t kMaxPending = 4;

  explicit SignInGuard(std::shared_ptr<Clock> clock = Clock::system());

  // A fresh random state (256 bits, URL-safe base64 without padding) for a new sign-in.
  std::string begin();
  // Success when the callback answers a pending sign-in (which then ends); otherwise the reason:
  // "no sign-in is pending", "the callback carries no state" or "the state does not match the
  // pending sign-in".
  Result<> check(const std::optional<std::string>& state);
  // Forgets every pending sign-in.
  void cancel();
  bool pending() const;

 private:
  struct Pending {
    std::string state;
    std::chrono::steady_clock::time_point started;
  };
  void drop_expired_locked() const;

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  mutable std::deque<Pending> pending_;
};

}  // namespace zembrit
