#pragma once
// The memory that request bodies hold, all connections of a listener together: a body takes its
// share as it grows, before it grows, and gives it back when the request is done. A body that
// would go beyond the bound is refused (the listener answers 503). Bodies from peers that are
// not loopback addresses have a smaller bound of their own, so that they can never take all of
// it: the rest stays for loopback clients. The listener bounds the replies it holds with a
// budget of their own in the same way.
//
//   BodyBudget budget(limits.body_memory, limits.remote_body_memory);
//   BodyBudget::Hold hold = budget.hold(peer_is_loopback);
//   if (!hold.resize(next_capacity)) { /* refuse the body */ }
//   ...   // the hold gives its share back when it ends
//
// Thread-safe: connections on several event loops use one budget.

#include <cstddef>
#include <mutex>

namespace zembrit::webapp {

class BodyBudget {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();

    // Holds `bytes` from now on (more or less than before); false, and the share unchanged, when
    // more does not fit within the bounds.
    bool resize(std::size_t bytes);
    std::size_t held() const { return held_; }

   private:
    friend class BodyBudget;
    Hold(BodyBudget* budget, bool loopback) : budget_(budget), loopback_(loopback) {}

    BodyBudget* budget_ = nullptr;
    bool loopback_ = false;
    std::size_t held_ = 0;
  };

  // `total`: all bodies together; `remote`: those of peers that are not loopback addresses.
  BodyBudget(std::size_t total, std::size_t remote);

  // A share of nothing yet, for a body from a loopback peer or another one. The budget must
  // outlive it.
  Hold hold(bool loopback) { return Hold(this, loopback); }

  // What all bodies hold now, and those of peers that are not loopback addresses.
  std::size_t used() const;
  std::size_t remote_used() const;
  // What a share of a loopback peer (or another one) could grow by now.
  std::size_t room(bool loopback) const;

 private:
  bool change(bool loopback, std::size_t from, std::size_t to);

  const std::size_t total_;
  const std::size_t remote_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::size_t remote_used_ = 0;
};

}  // namespace zembrit::webapp
