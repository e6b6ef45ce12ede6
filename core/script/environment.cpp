// The runtime thread: Node environment set-up, bootstrap, the event loop with its task mailbox,
// and teardown.

#include "script/runtime_impl.h"

#include <chrono>

#include <fcntl.h>
#include <unistd.h>

#include "base/given_up_threads.h"
#include "js/sources.h"
#include "log/log.h"
#include "script/node_process.h"
#include "script/v8_text.h"

namespace zembrit::script {

namespace {

// The runtime whose thread this is (for V8's callbacks, which carry no data).
thread_local RuntimeImpl* current_runtime = nullptr;

// Script code is entered from the loop: the thread is away from its loop's wait.
void on_call_entered(v8::Isolate*) {
  // current_runtime stays null on a thread that has not set it in thread_main.
  if (current_runtime) current_runtime->mark_active();
}

}  // namespace

// V8's near-heap-limit hook: the runtime is halted and a higher limit returned. The extra room is
// half the initial limit but at least 32 MB: an initial 64 MB gives current + 32 MB, an initial
// 512 MB gives current + 256 MB. The logged size is the current limit in whole MB.
size_t RuntimeImpl::near_heap_limit(void* data, size_t current, size_t initial) {
  auto* impl = static_cast<RuntimeImpl*>(data);
  log::error(kTarget, "A script ran out of memory (heap limit {} MB): stopping the script runtime",
             current >> 20);
  impl->halt("The script runtime stopped: out of memory");
  // Room for the terminated script to unwind.
  return current + std::max<size_t>(initial / 2, size_t{32} << 20);
}

// Only the first reason is kept, so a later halt never replaces the reason that jobs and teardown
// report. Mailbox waiters are woken, Node is stopped only while env_alive says the environment
// exists (read under env_mutex, which teardown also takes), running script is terminated and
// uv_run is made to return.
void RuntimeImpl::halt(std::string reason) {
  {
    std::lock_guard lock(mailbox->mutex);
    if (!mailbox->halted) mailbox->halted = std::move(reason);
    mailbox->changed.notify_all();
  }
  halted = true;
  {
    std::lock_guard lock(env_mutex);
    if (env_alive) node::Stop(env);
  }
  isolate->TerminateExecution();
  if (loop) uv_stop(loop);
}

// The checks run in order: a termination of busy code without a halt gives busy_error(); any other
// termination, a halt, or nothing caught gives the halt reason; otherwise the bootstrap API
// formats the exception, with describeFailure for loader-style text and formatUncaught otherwise.
std::string RuntimeImpl::exception_text(const v8::TryCatch& try_catch, bool loader_style) {
  if (try_catch.HasTerminated() && !halted && terminated_busy.load()) return busy_error();
  if (try_catch.HasTerminated() || halted || !try_catch.HasCaught()) {
    std::lock_guard lock(mailbox->mutex);
    return mailbox->halted.value_or("The script runtime has stopped");
  }
  // Keeps an exception thrown by the formatter itself away from the caller's TryCatch; if
  // formatting fails the text is "Uncaught " plus the exception as a string.
  v8::TryCatch inner(isolate);
  v8::Local<v8::Value> text;
  if (call_api(loader_style ? "describeFailure" : "formatUncaught", {try_catch.Exception(), v8::False(isolate)}).ToLocal(&text)) {
    return utf8(isolate, text);
  }
  return "Uncaught " + utf8(isolate, try_catch.Exception());
}

// Node's LoadEnvironment runs the callback, which compiles bootstrap.js as a function of process,
// require and host and keeps the object it returns as api, through which every later call_api
// goes. Then each extension's scripts run in order through api.runExtensionScript, and the first
// that fails ends start-up with its message.
Result<void> RuntimeImpl::bootstrap() {
  v8::TryCatch try_catch(isolate);
  auto ctx = context();
  std::string failure;

  auto host = host_object();

  auto loaded = node::LoadEnvironment(env, [&](const node::StartExecutionCallbackInfo& info) -> v8::MaybeLocal<v8::Value> {
    auto text = js::source("bootstrap.js");
    if (!text) {
      failure = "bootstrap.js is not embedded";
      return {};
    }
    v8::ScriptOrigin origin(isolate, str("zembrit:bootstrap.js"));
    v8::ScriptCompiler::Source source(str(*text), origin);
    v8::Local<v8::String> params[] = {str("process"), str("require"), str("host")};
    v8::Local<v8::Function> fn;
    if (!v8::ScriptCompiler::CompileFunction(ctx, &source, 3, params, 0, nullptr).ToLocal(&fn)) return {};
    v8::Local<v8::Value> argv[] = {info.process_object, info.native_require, host};
    v8::Local<v8::Value> result;
    if (!fn->Call(ctx, v8::Undefined(isolate), 3, argv).ToLocal(&result) || !result->IsObject()) return {};
    api.Reset(isolate, result.As<v8::Object>());
    return result;
  });
  // A reason set inside the callback wins; otherwise the TryCatch tells a failure with nothing
  // thrown, a termination and a thrown exception apart.
  if (loaded.IsEmpty() || api.IsEmpty()) {
    if (failure.empty()) {
      if (!try_catch.HasCaught()) {
        failure = "Node's bootstrap failed";
      } else if (try_catch.HasTerminated()) {
        failure = "terminated";
      } else {
        failure = utf8(isolate, try_catch.Exception());
      }
    }
    return fail("Failed to start the script runtime: " + failure);
  }

  for (auto& extension : options.extensions) {
    for (auto& script : extension.scripts) {
      node::CallbackScope callback_scope(isolate, v8::Object::New(isolate), {0, 0});
      v8::TryCatch script_catch(isolate);
      v8::Local<v8::Value> ignored;
      if (!call_api("runExtensionScript", {str(script.specifier), str(script.source)}).ToLocal(&ignored)) {
        return fail(fmt::format("Failed to run {}: {}", script.specifier, exception_text(script_catch)));
      }
    }
  }
  return {};
}

// Runs the runtime's whole life on its own thread. The promise is set exactly once: with the setup
// failure, or with the bootstrap result before main_loop starts, so the creator learns of a failed
// start without waiting for the loop.
void RuntimeImpl::thread_main(std::shared_ptr<std::promise<Result<void>>> started) {
  thread_id = std::this_thread::get_id();
  thread_tid = static_cast<pid_t>(::gettid());
  thread_handle = pthread_self();
  for (auto& fd : options.stdio) {
    // A negative slot is replaced by a descriptor on /dev/null; CloseStdio closes all three on
    // every exit path, the setup failure included.
    if (fd < 0) fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  struct CloseStdio {
    std::array<int, 3>& fds;
    ~CloseStdio() {
      for (auto& fd : fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    }
  } close_stdio{options.stdio};
  pthread_setname_np(pthread_self(), "zembrit-script");
  auto begin = std::chrono::steady_clock::now();
  std::vector<std::string> errors;
  setup = node::CommonEnvironmentSetup::Create(
      platform, &errors, std::vector<std::string>{"zembrit"}, std::vector<std::string>{},
      node_environment_flags());
  if (!setup) {
    std::string text;
    for (const auto& e : errors) text += (text.empty() ? "" : "; ") + e;
    started->set_value(fail("Failed to create the script runtime: " + text));
    return;
  }
  isolate = setup->isolate();
  env = setup->env();
  loop = setup->event_loop();
  {
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolate_scope(isolate);
    v8::HandleScope handle_scope(isolate);
    v8::Context::Scope context_scope(context());

    // Other threads post tasks and signal this handle; the callback drains them and ends uv_run
    // once a stop is requested or the runtime is halted.
    uv_async_init(loop, &wakeup, [](uv_async_t* handle) {
      auto* impl = static_cast<RuntimeImpl*>(handle->data);
      impl->drain_tasks();
      bool stop;
      {
        std::lock_guard lock(impl->mailbox->mutex);
        stop = impl->mailbox->stop_requested;
      }
      if (stop || impl->halted) uv_stop(impl->loop);
    });
    wakeup.data = this;
    // Unreferenced, like the prepare and check handles, so uv_loop_alive reflects only script work
    // and main_loop can treat an otherwise empty loop as idle.
    uv_unref(reinterpret_cast<uv_handle_t*>(&wakeup));
    // The watchdog sees the thread waiting from just before the loop polls until the first script
    // code that a callback enters, and back from the poll after it.
    uv_prepare_init(loop, &prepare_handle);
    prepare_handle.data = this;
    uv_prepare_start(&prepare_handle, [](uv_prepare_t* handle) { static_cast<RuntimeImpl*>(handle->data)->mark_waiting(); });
    uv_unref(reinterpret_cast<uv_handle_t*>(&prepare_handle));
    uv_check_init(loop, &check_handle);
    check_handle.data = this;
    uv_check_start(&check_handle, [](uv_check_t* handle) { static_cast<RuntimeImpl*>(handle->data)->mark_turn(); });
    uv_unref(reinterpret_cast<uv_handle_t*>(&check_handle));
    current_runtime = this;
    isolate->AddBeforeCallEnteredCallback(on_call_entered);
    mark_turn();
    watchdog = std::thread([this] { watchdog_main(); });
    {
      std::lock_guard lock(mailbox->mutex);
      // Published only after uv_async_init, so no thread signals an uninitialised handle.
      mailbox->wakeup = &wakeup;
    }
    {
      std::lock_guard lock(env_mutex);
      // Set before the exit handler is installed, so halt() called from process.exit can stop the
      // environment.
      env_alive = true;
    }
    node::SetProcessExitHandler(env, [this](node::Environment*, int code) {
      log::debug(kTarget, "A script called process.exit({}): stopping the script runtime", code);
      halt(fmt::format("The script runtime stopped: a script called process.exit({})", code));
    });
    isolate->AddNearHeapLimitCallback(near_heap_limit, this);

    auto created = std::chrono::steady_clock::now();
    {
      // Operations that the extension scripts start may already settle.
      std::lock_guard lock(mailbox->mutex);
      mailbox->open = true;
    }
    auto booted = bootstrap();
    if (booted) {
      mark_turn();
      bootstrapped = true;
    }
    auto elapsed = [](auto from, auto to) { return std::chrono::duration<double, std::milli>(to - from).count(); };
    log::debug(kTarget, "Script runtime bootstrapped in {:.1f}ms (environment {:.1f}ms)",
               elapsed(begin, std::chrono::steady_clock::now()), elapsed(begin, created));
    started->set_value(booted);
    if (booted) main_loop();
    teardown();
  }
  // The setup, and with it the isolate, is released only after the Locker and scopes above have
  // closed.
  setup.reset();
  if (abandoned) {
    // Counts this given-up thread as ended; WorkerKeeper compares given_up_threads::ended() to cut
    // its retry pause short.
    const int left = given_up_threads::end();
    log::info(kTarget, "A script runtime thread that had been given up has ended ({} still blocked)", left);
  }
}

// Each task runs in its own handle scope, context scope and Node callback scope. Slot 0 of calls
// is written through atomic_ref because script code shares that buffer as an Int32Array.
void RuntimeImpl::run_task(Task& task) {
  v8::HandleScope handle_scope(isolate);
  v8::Context::Scope context_scope(context());
  node::CallbackScope callback_scope(isolate, v8::Object::New(isolate), {0, 0});
  mark_active();
  // The task's own code belongs to no call until it enters one.
  if (calls) std::atomic_ref<int32_t>(*static_cast<int32_t*>(calls->Data())).store(0);
  Scope scope(this);
  task.run(scope);
}

void RuntimeImpl::drain_tasks() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mailbox->mutex);
      // Tasks are taken one at a time and run without the lock, so a task can post further tasks;
      // after a halt the rest stay queued for teardown to cancel.
      if (mailbox->tasks.empty() || halted) return;
      task = std::move(mailbox->tasks.front());
      mailbox->tasks.pop_front();
    }
    run_task(task);
  }
}

// One turn runs queued tasks, then libuv until it has nothing left or is stopped, then V8 platform
// tasks; stop checks sit between the steps because each step can halt the runtime. If platform
// tasks revived the loop or a task arrived, the turn repeats.
void RuntimeImpl::main_loop() {
  auto stopping = [this] {
    std::lock_guard lock(mailbox->mutex);
    return halted || mailbox->stop_requested;
  };
  for (;;) {
    mark_turn();
    drain_tasks();
    if (stopping()) return;
    uv_run(loop, UV_RUN_DEFAULT);
    mark_turn();
    if (stopping()) return;
    platform->DrainTasks(isolate);
    if (stopping()) return;
    if (uv_loop_alive(loop)) continue;
    {
      std::lock_guard lock(mailbox->mutex);
      if (!mailbox->tasks.empty()) continue;
    }
    // Idle: a module evaluation that has not finished now never will.
    for (auto& waiter : take_all_waiters()) waiter.done(fail(std::string(waiter.when_idle)));
    std::unique_lock lock(mailbox->mutex);
    // Checked again under the lock that the wait uses, so a task posted after the earlier check is
    // not slept through.
    if (!mailbox->tasks.empty() || mailbox->stop_requested) continue;
    // idle is raised and announced before waiting, so a thread waiting on changed can see that the
    // runtime has gone idle.
    mailbox->idle = true;
    mark_waiting();
    mailbox->changed.notify_all();
    mailbox->changed.wait(lock, [this] { return !mailbox->tasks.empty() || mailbox->stop_requested || halted; });
    mailbox->idle = false;
    mark_turn();
  }
}

// Closing the mailbox first stops new tasks; queued tasks are cancelled and waiters failed with
// the halt reason (or a generic one), and then Node, the watchdog and the libuv handles are shut
// down in that order.
void RuntimeImpl::teardown() {
  std::deque<Task> left;
  Error reason;
  {
    std::lock_guard lock(mailbox->mutex);
    mailbox->open = false;
    mailbox->wakeup = nullptr;
    left.swap(mailbox->tasks);
    reason = Error(mailbox->halted.value_or("The script runtime has stopped"));
    mailbox->changed.notify_all();
  }
  for (auto& task : left) {
    if (task.cancel) task.cancel(reason);
  }
  for (auto& waiter : take_all_waiters()) waiter.done(std::unexpected(reason));
  resolvers.clear();
  api.Reset();
  {
    std::lock_guard lock(env_mutex);
    if (env_alive) node::Stop(env);
    env_alive = false;
  }
  {
    std::lock_guard lock(watchdog_mutex);
    watchdog_stop = true;
    watchdog_wake.notify_all();
  }
  if (watchdog.joinable()) watchdog.join();
  isolate->RemoveNearHeapLimitCallback(near_heap_limit, 0);
  isolate->RemoveBeforeCallEnteredCallback(on_call_entered);
  // node::Stop's termination stays in effect.
  active_since = 0;
  uv_close(reinterpret_cast<uv_handle_t*>(&prepare_handle), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&check_handle), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&wakeup), nullptr);
  // The first run may only clear the stop flag that node::Stop() set.
  uv_run(loop, UV_RUN_NOWAIT);
  uv_run(loop, UV_RUN_NOWAIT);
}

}  // namespace zembrit::script
