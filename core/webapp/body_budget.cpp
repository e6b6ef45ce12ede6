/*
 * Keeps the shared body budget: each Hold remembers its budget, its kind of peer and its bytes,
 * and every resize goes through change(), which under the mutex checks growth against the total
 * and, for peers that are not loopback, also against the remote bound, while shrinking is always
 * accepted. A move hands the share over and detaches the source, so only one Hold gives it back.
 */
#include "webapp/body_budget.h"

#include <utility>

namespace zembrit::webapp {

BodyBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), loopback_(other.loopback_),
      held_(std::exchange(other.held_, 0)) {}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // The hold first gives back its own share, since it is about to forget its old budget.
    resize(0);
    budget_ = std::exchange(other.budget_, nullptr);
    loopback_ = other.loopback_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

BodyBudget::Hold::~Hold() { resize(0); }

bool BodyBudget::Hold::resize(std::size_t bytes) {
  if (bytes == held_) return true;
  // A detached hold (default or moved-from) can only hold zero.
  if (!budget_) return bytes == 0;
  if (!budget_->change(loopback_, held_, bytes)) return false;
  held_ = bytes;
  return true;
}

BodyBudget::BodyBudget(std::size_t total, std::size_t remote)
    : total_(total), remote_(remote < total ? remote : total) {}

std::size_t BodyBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t BodyBudget::remote_used() const {
  std::lock_guard lock(mutex_);
  return remote_used_;
}

std::size_t BodyBudget::room(bool loopback) const {
  std::lock_guard lock(mutex_);
  const std::size_t total = total_ - used_;
  const std::size_t remote = remote_ - remote_used_;
  return loopback || total < remote ? total : remote;
}

bool BodyBudget::change(bool loopback, std::size_t from, std::size_t to) {
  std::lock_guard lock(mutex_);
  if (to > from) {
    const std::size_t more = to - from;
    if (more > total_ - used_) return false;
    if (!loopback && more > remote_ - remote_used_) return false;
    used_ += more;
    if (!loopback) remote_used_ += more;
  } else {
    used_ -= from - to;
    if (!loopback) remote_used_ -= from - to;
  }
  return true;
}

}  // namespace zembrit::webapp
