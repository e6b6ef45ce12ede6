#pragma once
// A second thread, kept for the library's life, that takes a share of the calling thread's work.
//
// A caller offers a task whose work both threads take in pieces until none is left, does its own
// share, then calls finish(): that waits for the task when the helper has begun it and withdraws
// it when not, so the caller's share alone completes the work either way. One task at a time:
// while another caller's task holds the helper, offers are refused and each caller does all of
// its work itself. Keeping the thread saves starting one per page, which costs the helper the
// first and largest piece of the work.

#include <condition_variable>
#include <mutex>
#include <thread>

namespace fpdf {

class HelperThread {
 public:
  struct Task {
    void (*run)(void* arg) = nullptr;  // must not throw
    void* arg = nullptr;
    bool done = false;  // guarded by the helper's mutex
  };

  HelperThread() = default;
  ~HelperThread();  // stops the thread and waits for it
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;

  // True when the helper takes `task` (unless withdrawn by finish); false when it is busy or no
  // thread can be had. The task must stay valid until finish returns.
  bool offer(Task* task);
  // After offer returned true: returns once the task has run or was withdrawn before it began.
  void finish(Task* task);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::thread thread_;
  Task* pending_ = nullptr;
  Task* running_ = nullptr;
  bool stop_ = false;
};

}  // namespace fpdf
