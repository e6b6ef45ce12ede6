#include "base/job_memory.h"

#include "base/clock.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <algorithm>
#include <system_error>
#include <utility>

namespace zembrit {

JobMemory::JobMemory(std::shared_ptr<const Clock> clock, std::chrono::milliseconds grace, std::size_t max_blocks,
                     std::size_t max_bytes, std::size_t resident)
    : clock_(std::move(clock)), blocks_(max_blocks, max_bytes), resident_(resident), grace_(grace) {}

JobMemory::~JobMemory() {
  Clock::TimerId timer_id;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    timer_id = timer_id_;
    timer_id_ = 0;
  }
  changed_.notify_all();
  if (timer_.joinable()) timer_.join();
  if (timer_id) clock_->remove_timer(timer_id);
}

JobMemory::Job::Job(JobMemory& memory) : memory_(memory) { memory_.started(); }

JobMemory::Job::~Job() { memory_.ended(); }

void JobMemory::started() {
  std::lock_guard lock(mutex_);
  if (running_++ == 0) blocks_.start_job();
}

void JobMemory::ended() {
  std::unique_lock lock(mutex_);
  --running_;
  pending_ = true;
  last_end_ = clock_->steady_now();
  arm_locked(lock);
}

// Makes the hand-back due at the grace after the last job's end. Called with the lock held; it
// may be let go meanwhile (a clock's timer may run at once), and is held again on return.
void JobMemory::arm_locked(std::unique_lock<std::mutex>& lock) {
  if (stopping_) return;
  if (clock_->follows_real_time()) {
    bool now = false;
    if (!timer_.joinable()) {
      try {
        timer_ = std::thread([this] { run_timer(); });
      } catch (const std::system_error&) {
        now = running_ == 0;  // no thread to be had: memory goes back at once, as nothing is kept
        pending_ = !now;
      }
    }
    lock.unlock();
    changed_.notify_all();
    if (now) hand_back();
    lock.lock();
    return;
  }
  if (running_ > 0 || !pending_) return;  // the last job's end arms it
  const Clock::TimerId earlier = std::exchange(timer_id_, 0);
  const auto deadline = last_end_ + grace_;
  lock.unlock();
  if (earlier) clock_->remove_timer(earlier);
  const Clock::TimerId id = clock_->add_timer(deadline, [this] { due(); });
  lock.lock();
  if (!timer_id_) timer_id_ = id;
}

// A clock's timer: hands memory back when it is due, or waits again for a later due time.
void JobMemory::due() {
  std::unique_lock lock(mutex_);
  if (stopping_ || !pending_ || running_ > 0) return;
  if (clock_->steady_now() < last_end_ + grace_) {
    arm_locked(lock);
    return;
  }
  pending_ = false;
  lock.unlock();
  hand_back();
}

void JobMemory::hand_back() {
  void (*holders[kMaxHolders])();
  {
    std::lock_guard lock(mutex_);
    std::copy(std::begin(holders_), std::end(holders_), std::begin(holders));
  }
  blocks_.release(resident_);
  for (auto release : holders) {
    if (release) release();
  }
#if __has_include(<malloc.h>)
  ::malloc_trim(0);
#endif
  std::lock_guard lock(mutex_);
  ++releases_;
}

// The thread of a clock that follows real time: waits for the grace after the last job's end with
// no job running, then hands memory back.
void JobMemory::run_timer() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || (pending_ && running_ == 0); });
    if (stopping_) return;
    const auto due = last_end_ + grace_;
    if (clock_->steady_now() < due) {
      changed_.wait_until(lock, due);
      continue;  // a job may have started or ended meanwhile
    }
    pending_ = false;
    lock.unlock();
    hand_back();
    lock.lock();
  }
}

Result<void> JobMemory::on_release(void (*release)()) {
  std::lock_guard lock(mutex_);
  if (std::find(std::begin(holders_), std::end(holders_), release) != std::end(holders_)) return {};
  const auto free = std::find(std::begin(holders_), std::end(holders_), nullptr);
  if (free == std::end(holders_)) {
    return failf("Job memory takes at most {} holders of kept memory; this one keeps nothing for the next job",
                 kMaxHolders);
  }
  *free = release;
  return {};
}

int JobMemory::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

std::uint64_t JobMemory::releases() {
  std::lock_guard lock(mutex_);
  return releases_;
}

std::chrono::milliseconds JobMemory::grace() {
  std::lock_guard lock(mutex_);
  return grace_;
}

void JobMemory::set_grace(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  grace_ = grace;
  if (!clock_->follows_real_time()) {
    arm_locked(lock);
    return;
  }
  lock.unlock();
  changed_.notify_all();
}

namespace job_memory {

JobMemory& process() {
  static auto* memory =
      new JobMemory(Clock::system(), kGrace, kPageImageBlocks, kPageImageBytes, kIdleResidentBytes);
  return *memory;
}

KeptBlocks& blocks() { return process().blocks(); }

Result<void> on_release(void (*release)()) { return process().on_release(release); }

std::uint64_t releases() { return process().releases(); }

void set_grace(std::chrono::milliseconds grace) { process().set_grace(grace); }

}  // namespace job_memory
}  // namespace zembrit
