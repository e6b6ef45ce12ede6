#pragma once
// Test helper: io_contexts each run by their own threads.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "async/spawn.h"
#include "tests/support/eventually.h"

namespace zembrit::async::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Loop {
 public:
  explicit Loop(int threads = 1) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        ++ended_;
      });
    }
  }
  // Ends as the program's loops do, once out of work, so that no other thread (a blocking call
  // still posting its completion) is inside the io_context when it goes; a loop whose tasks still
  // wait for ever is stopped after the patience.
  ~Loop() {
    work_.reset();
    (void)zembrit::testing::eventually([&] { return ended_ == threads_.size(); });
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

  // On a strand of its own, as every task of the program.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return async::spawn(io_, std::move(task), asio::use_future);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> ended_{0};
};

template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds wait = zembrit::testing::kPatience) {
  return f.wait_for(wait) == std::future_status::ready;
}

// Waits on the current executor.
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

using zembrit::testing::eventually;

}  // namespace zembrit::async::testing
