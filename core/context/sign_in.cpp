#include "context/sign_in.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "types/digest.h"

namespace zembrit {

SignInGuard::SignInGuard(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

std::string SignInGuard::begin() {
  std::array<unsigned char, 32> bytes{};
  // Without randomness there is no safe state to hand out; this only fails on a broken system.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  std::string state =
      digest::base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::lock_guard lock(mutex_);
  drop_expired_locked();
  if (pending_.size() >= kMaxPending) pending_.pop_front();
  pending_.push_back({state, clock_->steady_now()});
  return state;
}

Result<> SignInGuard::check(const std::optional<std::string>& state) {
  std::lock_guard lock(mutex_);
  drop_expired_locked();
  if (pending_.empty()) return fail("no sign-in is pending");
  // Only the sign-in's own answer carries its state; any web page can send one without.
  if (!state) return fail("the callback carries no state");
  bool match = std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) {
    return p.state.size() == state->size() && CRYPTO_memcmp(p.state.data(), state->data(), state->size()) == 0;
  });
  if (!match) return fail("the state does not match the pending sign-in");
  pending_.clear();
  return {};
}

void SignInGuard::cancel() {
  std::lock_guard lock(mutex_);
  pending_.clear();
}

bool SignInGuard::pending() const {
  std::lock_guard lock(mutex_);
  drop_expired_locked();
  return !pending_.empty();
}

void SignInGuard::drop_expired_locked() const {
  auto now = clock_->steady_now();
  std::erase_if(pending_, [&](const Pending& p) { return now - p.started >= kLifetime; });
}

}  // namespace zembrit
