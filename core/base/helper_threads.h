#pragma once
// A few long-lived threads for short blocking calls a caller wants done beside its own work
// (writing and syncing a file while it hashes the same bytes). A thread started for one call
// could take a millisecond before it ran on a loaded machine; a kept thread that waits wakes in
// a tenth of that.
//
//   helper_threads::Beside writing([&] { written = write_and_sync(bytes); });
//   name = hash(bytes);
//   writing.wait();  // done by the helper, or here if none was free
//
// try_run hands `work` to an idle helper, starting one while fewer than kMaxThreads exist; with
// none free it returns false and the caller does the work itself, so no caller waits for a
// helper and their number stays bounded. Helpers live until the process ends. `work` must not
// throw; it may wait for its caller's data but must not wait for other work handed here.

#include <condition_variable>
#include <functional>
#include <mutex>

namespace zembrit::helper_threads {

inline constexpr unsigned kMaxThreads = 4;

bool try_run(std::function<void()> work);

// Work started beside the caller: on a helper when one is free, else by wait(), in line. wait()
// returns once the work is done. Dropped, it waits for work a helper took; work no helper took
// and wait() never ran is not done at all.
class Beside {
 public:
  explicit Beside(std::function<void()> work);
  ~Beside();
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  void wait();

 private:
  std::function<void()> work_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  bool handed_ = false;
};

}  // namespace zembrit::helper_threads
