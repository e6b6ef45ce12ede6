#include "base/job_memory.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace zembrit::job_memory {
namespace {

using Clock = std::chrono::steady_clock;

// Room for the page images of a job: two in flight (25 MiB each for A4 at 300 dpi in colour), or
// one page of A4 at 600 dpi (100 MiB), and a picture or a single page kept for all copies.
constexpr std::size_t kKeptBlocks = 8;
constexpr std::size_t kKeptBytes = std::size_t{192} << 20;

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::chrono::milliseconds grace = kGrace;
  int running = 0;              // jobs running now
  bool pending = false;         // memory may be kept since the last hand-back
  Clock::time_point last_end;   // when the last job ended
  std::uint64_t releases = 0;
  std::array<void (*)(), 8> holders{};
  bool timer = false;  // the thread that hands memory back is running
};

// Never destroyed: jobs on other threads may still end while the process exits.
State& state() {
  static auto* s = new State;
  return *s;
}

void hand_back(State& s) {
  std::array<void (*)(), 8> holders;
  {
    std::lock_guard lock(s.mutex);
    holders = s.holders;
  }
  blocks().release();
  for (auto release : holders) {
    if (release) release();
  }
#if __has_include(<malloc.h>)
  ::malloc_trim(0);
#endif
  std::lock_guard lock(s.mutex);
  ++s.releases;
}

// Waits for kGrace after the last job's end with no job running, then hands memory back.
void run_timer(State& s) {
  std::unique_lock lock(s.mutex);
  while (true) {
    s.changed.wait(lock, [&] { return s.pending && s.running == 0; });
    const Clock::time_point due = s.last_end + s.grace;
    if (Clock::now() < due) {
      s.changed.wait_until(lock, due);
      continue;  // a job may have started or ended meanwhile
    }
    s.pending = false;
    lock.unlock();
    hand_back(s);
    lock.lock();
  }
}

}  // namespace

KeptBlocks& blocks() {
  static auto* kept = new KeptBlocks(kKeptBlocks, kKeptBytes);
  return *kept;
}

Job::Job() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.running++ == 0) blocks().start_job();
}

Job::~Job() {
  State& s = state();
  bool now = false;
  {
    std::lock_guard lock(s.mutex);
    --s.running;
    s.pending = true;
    s.last_end = Clock::now();
    if (!s.timer) {
      try {
        std::thread([&s] { run_timer(s); }).detach();
        s.timer = true;
      } catch (const std::system_error&) {
        now = s.running == 0;  // no thread to be had: memory goes back at once, as nothing is kept
        s.pending = !now;
      }
    }
  }
  s.changed.notify_all();
  if (now) hand_back(s);
}

void on_release(void (*release)()) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (std::find(s.holders.begin(), s.holders.end(), release) != s.holders.end()) return;
  const auto free = std::find(s.holders.begin(), s.holders.end(), nullptr);
  if (free != s.holders.end()) *free = release;
}

std::uint64_t releases() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.releases;
}

void set_grace(std::chrono::milliseconds grace) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    s.grace = grace;
  }
  s.changed.notify_all();
}

}  // namespace zembrit::job_memory
