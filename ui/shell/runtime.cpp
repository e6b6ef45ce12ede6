#include "shell/runtime.h"

#include <atomic>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/spawn.h"
#include "log/log.h"
#include "shell/log_target.h"

namespace zembrit::ui {
namespace asio = boost::asio;
namespace {

struct Task {
  explicit Task(asio::strand<asio::thread_pool::executor_type> s) : strand(std::move(s)) {}
  asio::strand<asio::thread_pool::executor_type> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
};

}  // namespace

struct UiRuntime::Impl {
  explicit Impl(int threads) : pool(static_cast<std::size_t>(threads)) {}
  asio::thread_pool pool;
};

UiRuntime::UiRuntime(int threads) : impl_(std::make_unique<Impl>(threads)) {}

UiRuntime::~UiRuntime() {
  impl_->pool.stop();
  impl_->pool.join();
}

asio::any_io_executor UiRuntime::executor() { return impl_->pool.get_executor(); }

TaskHandle UiRuntime::spawn(asio::awaitable<void> body) {
  auto task = std::make_shared<Task>(asio::make_strand(impl_->pool.get_executor()));
  // On a strand nested in the task's own, so that the cancellation below is serialised with it.
  async::spawn(asio::any_io_executor(task->strand), std::move(body),
                 asio::bind_cancellation_slot(task->signal.slot(), [task](std::exception_ptr e) {
                   task->done = true;
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     if (err.code() != asio::error::operation_aborted)
                       log::error(kRuntimeTarget, "Background task failed: {}", err.what());
                   } catch (const std::exception& err) {
                     log::error(kRuntimeTarget, "Background task failed: {}", err.what());
                   }
                 }));
  // The handle's release cancels the task on its strand (a cancellation signal is not
  // thread-safe, so it is emitted where the task runs).
  return TaskHandle(task.get(), [task](void*) {
    if (task->done) return;
    asio::post(task->strand, [task] {
      if (!task->done) task->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

UiRuntime& ui_runtime() {
  // Deliberately never destroyed: tasks may run until the process ends.
  static UiRuntime* runtime = new UiRuntime(kUiRuntimeWorkerThreads);
  return *runtime;
}

}  // namespace zembrit::ui
