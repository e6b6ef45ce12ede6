/*
 * Keeps detached helper threads, each parked on its own condition variable until try_run puts work
 * in its slot. try_run reuses the last idle helper or starts a new one below kMaxThreads. A helper
 * puts itself back on the idle list after each piece of work. Beside uses try_run and runs the
 * work in line in wait() when no helper took it.
 */
#include "base/helper_threads.h"

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zembrit::helper_threads {
namespace {

struct Helper {
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void()> work;
};

// Never destroyed: helpers may still be waiting in it when the process exits.
struct Pool {
  std::mutex mutex;
  std::vector<Helper*> idle;
  unsigned started = 0;
};

Pool& pool() {
  static auto* p = new Pool;
  return *p;
}

void serve(Helper* helper) {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(helper->mutex);
      // The predicate covers spurious wakeups, and the exchange empties the slot so the next wait
      // blocks again.
      helper->wake.wait(lock, [helper] { return static_cast<bool>(helper->work); });
      work = std::exchange(helper->work, nullptr);
    }
    work();
    work = nullptr;  // what it holds goes before the helper counts as free
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.idle.push_back(helper);
  }
}

}  // namespace

bool try_run(std::function<void()> work) {
  Pool& p = pool();
  Helper* helper = nullptr;
  {
    std::lock_guard lock(p.mutex);
    if (!p.idle.empty()) {
      helper = p.idle.back();
      p.idle.pop_back();
    } else if (p.started < kMaxThreads) {
      helper = new Helper;
      try {
        std::thread(serve, helper).detach();
      } catch (const std::system_error&) {
        delete helper;
        return false;
      }
      ++p.started;
    }
  }
  // No helper was idle and the bound was reached.
  if (!helper) return false;
  {
    std::lock_guard lock(helper->mutex);
    helper->work = std::move(work);
  }
  helper->wake.notify_one();
  return true;
}

Beside::Beside(std::function<void()> work) : work_(std::move(work)) {
  // The work captures this, so the object must outlive it; the destructor waits whenever a helper
  // took it.
  handed_ = try_run([this] {
    work_();
    std::lock_guard lock(mutex_);
    done_ = true;
    finished_.notify_one();
  });
}

Beside::~Beside() {
  if (handed_) wait();
}

void Beside::wait() {
  if (!handed_) {
    // Emptied by the exchange, so a second wait() does not run the work again.
    if (auto work = std::exchange(work_, nullptr)) work();
    return;
  }
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [this] { return done_; });
}

}  // namespace zembrit::helper_threads
