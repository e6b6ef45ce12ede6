#pragma once
// The UI side's async runtime: two worker threads on which UI code runs background work (the
// engine event bridge, the backup refresh timer, the sharing switches, the print submissions).
//
//   TaskHandle h = ui_runtime().spawn(some_coroutine());
//   h.reset();              // releasing the last handle cancels the task
//
// A task handle is a type-erased shared pointer, so records that keep handles (AppState) need
// not include this header. Releasing a finished task's handle does nothing.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zembrit::ui {

inline constexpr int kUiRuntimeWorkerThreads = 2;

using TaskHandle = std::shared_ptr<void>;

class UiRuntime {
 public:
  explicit UiRuntime(int threads = kUiRuntimeWorkerThreads);
  ~UiRuntime();  // stops the workers; tasks still running are abandoned
  UiRuntime(const UiRuntime&) = delete;
  UiRuntime& operator=(const UiRuntime&) = delete;

  // Starts `task` on a strand of its own.
  TaskHandle spawn(boost::asio::awaitable<void> task);
  boost::asio::any_io_executor executor();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's UI runtime, made by init_app (or by the first call). It lives until the process
// ends.
UiRuntime& ui_runtime();

}  // namespace zembrit::ui
