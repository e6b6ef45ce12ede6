/*
 * Two process-wide atomic counters: add and end move the blocked count, end also bumps the ended
 * count, and the readers load them.
 */
#include "base/given_up_threads.h"

#include <atomic>

namespace zembrit::given_up_threads {
namespace {

std::atomic<int> blocked_count{0};
std::atomic<std::uint64_t> ended_count{0};

}  // namespace

int add() { return ++blocked_count; }

int end() {
  const int left = --blocked_count;
  ++ended_count;
  return left;
}

int blocked() { return blocked_count.load(); }

std::uint64_t ended() { return ended_count.load(); }

}  // namespace zembrit::given_up_threads
