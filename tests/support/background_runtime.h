#pragma once
// An io_context running on threads of its own for the length of a test, like the engine's
// multi-threaded runtime. run() hands it one coroutine and waits for its result; spawn() starts
// one and returns at once.
//
// It is stopped but never destroyed: tasks still suspended at the end of a test (a reader of an
// open connection, a loop that never returns) stay as they are, as in the program, whose runtime
// lives until the process ends. Destroying them could run channel teardown on a stopped context.

#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace zembrit::testing {

class BackgroundRuntime {
 public:
  explicit BackgroundRuntime(int threads = 2) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BackgroundRuntime() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  BackgroundRuntime(const BackgroundRuntime&) = delete;
  BackgroundRuntime& operator=(const BackgroundRuntime&) = delete;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  template <class T>
  void spawn(boost::asio::awaitable<T> task) {
    boost::asio::co_spawn(io_, std::move(task), boost::asio::detached);
  }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context& io_ = *new boost::asio::io_context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

}  // namespace zembrit::testing
