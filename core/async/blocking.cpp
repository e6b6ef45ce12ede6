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
    complete(w, failed);
  });
}

}  // namespace detail
}  // namespace zembrit::async
