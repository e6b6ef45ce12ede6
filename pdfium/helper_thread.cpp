/*
 * Runs offered tasks on one lazily started worker thread under one mutex: offer parks a task in
 * pending_ and signals wake_, loop moves it to running_, runs it unlocked and marks it done,
 * signalling ended_; finish withdraws a task that is still pending or waits for done.
 */
#include "helper_thread.h"

#include <system_error>
#include <utility>

namespace fpdf {

HelperThread::~HelperThread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool HelperThread::offer(Task* task) {
  {
    std::lock_guard lock(mutex_);
    if (stop_ || pending_ || running_) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    task->done = false;
    pending_ = task;
  }
  wake_.notify_one();
  return true;
}

void HelperThread::finish(Task* task) {
  std::unique_lock lock(mutex_);
  if (pending_ == task) {
    pending_ = nullptr;
    return;
  }
  // No longer pending means loop has already taken the task, so wait until it sets done.
  ended_.wait(lock, [&] { return task->done; });
}

void HelperThread::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || pending_; });
    // A task still pending when the thread stops is withdrawn by its caller's finish().
    if (stop_) return;
    running_ = std::exchange(pending_, nullptr);
    lock.unlock();
    running_->run(running_->arg);
    lock.lock();
    running_->done = true;
    running_ = nullptr;
    ended_.notify_all();
  }
}

}  // namespace fpdf
