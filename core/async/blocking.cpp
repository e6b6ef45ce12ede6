#include "async/blocking.h"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>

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

namespace detail {

void start_blocking(WaiterPtr<BlockingSig> w, std::function<void()> work) {
  boost::asio::post(blocking_pool(), [w = std::move(w), work = std::move(work)]() mutable {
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
    auto until_posted = w->executor;
    complete(w, failed);
  });
}

}  // namespace detail
}  // namespace zembrit::async
