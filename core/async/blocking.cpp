#include "async/blocking.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace zembrit::async {

unsigned blocking_pool_size() {
  // Blocking calls mostly wait (on the disk, the scheduler, a lock): a few threads are enough,
  // and more would only contend for SQLite's one writer.
  return std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
}

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(blocking_pool_size());
  return *pool;
}

namespace {

// The calls on the pool, counted by the execution context their tasks run on.
struct CallsOnThePool {
  std::mutex mutex;
  std::condition_variable ended;
  std::unordered_map<const void*, std::size_t> of;
};

CallsOnThePool& calls_on_the_pool() {
  static auto* calls = new CallsOnThePool;
  return *calls;
}

// Counts one call of `context` from its post to the pool until its completion has been posted
// and every reference of the call to the context is gone.
class CallOfContext {
 public:
  explicit CallOfContext(const void* context) : context_(context) {
    auto& calls = calls_on_the_pool();
    std::lock_guard lock(calls.mutex);
    ++calls.of[context_];
  }
  ~CallOfContext() {
    if (!context_) return;
    auto& calls = calls_on_the_pool();
    std::lock_guard lock(calls.mutex);
    if (auto it = calls.of.find(context_); it != calls.of.end() && --it->second == 0) calls.of.erase(it);
    calls.ended.notify_all();
  }
  CallOfContext(CallOfContext&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
  CallOfContext(const CallOfContext&) = delete;
  CallOfContext& operator=(const CallOfContext&) = delete;
  CallOfContext& operator=(CallOfContext&&) = delete;

 private:
  const void* context_;
};

}  // namespace

bool wait_blocking_calls(const boost::asio::execution_context& context,
                         std::chrono::steady_clock::time_point deadline) {
  auto& calls = calls_on_the_pool();
  std::unique_lock lock(calls.mutex);
  return calls.ended.wait_until(lock, deadline, [&] { return !calls.of.contains(&context); });
}

namespace detail {

void start_blocking(WaiterPtr<BlockingSig> w, std::function<void()> work) {
  CallOfContext counted(&boost::asio::query(w->executor, boost::asio::execution::context));
  boost::asio::post(blocking_pool(), [counted = std::move(counted), w = std::move(w), work = std::move(work)]() mutable {
    std::exception_ptr failed;
    try {
      work();
    } catch (...) {
      failed = std::current_exception();
    }
    // Asio signals the woken thread after it unlocks, so the completion may already have run, and
    // its task ended, while the post is still inside the io_context. Work held until the post has
    // returned keeps an io_context that runs until it is out of work (the job loop's) alive that
    // long: this thread releases it last.
    {
      auto until_posted = w->executor;
      complete(w, failed);
    }
    // The waiter's references to the context end here, before the call stops being counted.
    w.reset();
    auto done = std::move(counted);
  });
}

}  // namespace detail
}  // namespace zembrit::async
