#pragma once
// An io_context running on a thread of its own for the life of the object, for tests whose
// tasks must run while the test thread waits, sends or checks. Header only: include it from
// tests that already have Asio (they link the async or context module).
//
//   testing::IoThread engine;
//   engine.spawn(handle_oauth_callbacks(deps));

#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zembrit::testing {

class IoThread {
 public:
  IoThread() : thread_([this] { io.run(); }) {}
  ~IoThread() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  template <class T>
  void spawn(boost::asio::awaitable<T> task) {
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  }

  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io.get_executor()};
  std::thread thread_;
};

}  // namespace zembrit::testing
