#pragma once
// Inside the runtime layer only: the state shared between the runtime thread and its callers
// (mailbox), and the runtime thread's own state (RuntimeImpl). Node and libuv come in here.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <node.h>
#include <pthread.h>
#include <uv.h>

#include "base/error.h"
#include "script/runtime.h"
#include "script/scope.h"

namespace zembrit::script {

using SettleStyle = Runtime::SettleStyle;

inline constexpr std::string_view kTarget = "zembrit::script";
// The module loader logs under the target of the records and documents it serves.
inline constexpr std::string_view kLoaderTarget = "zembrit::types";

inline constexpr std::string_view kModuleStillPending =
    "Module evaluation is still pending but there are no pending ops or dynamic imports. This "
    "situation is often caused by unresolved promises.";
inline constexpr std::string_view kPromiseStillPending =
    "Promise resolution is still pending but the event loop has already resolved.";

// Runtime threads given up while blocked that have not ended yet (base/given_up_threads.h) each
// keep their thread, script heap and descriptors: while there are kMaxAbandonedRuntimeThreads,
// no new runtime starts.
inline constexpr int kMaxAbandonedRuntimeThreads = 4;
// The signal that interrupts a runtime thread's blocking system call (its handler does nothing
// and is installed without SA_RESTART, so the call returns with EINTR).
int interrupt_signal();

// Node's once-per-process set-up (process.cpp); the first call's flags count.
struct Process {
  std::unique_ptr<node::InitializationResult> init;
  std::string error;
};
Process& process_init(const std::vector<std::string>& v8_flags);
// The current directory as a file URL ending in "/".
std::string current_dir_url();

// V8's Maybe results that carry nothing worth checking here.
inline void discard(v8::Maybe<bool>) {}

// An exception must never be thrown over a terminating isolate: it would turn the termination
// (process.exit, out of memory, shutdown) into an ordinary error that a script can catch.
inline void throw_unless_terminating(v8::Isolate* isolate, v8::Local<v8::Value> error) {
  if (!isolate->IsExecutionTerminating()) isolate->ThrowException(error);
}

// --- Shared between the runtime thread and every other thread ----------------------------------

struct Task {
  std::function<void(Scope&)> run;
  std::function<void(const Error&)> cancel;  // the runtime stopped before `run` could happen
};

struct Mailbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Task> tasks;
  bool open = false;             // the runtime thread takes tasks
  bool idle = false;             // the event loop has nothing left to do
  bool stop_requested = false;   // the Runtime is going away
  std::optional<std::string> halted;  // why the runtime stopped by itself
  std::vector<std::string> errors;    // uncaught errors since the last run_event_loop()
  uv_async_t* wakeup = nullptr;

  void report_error(std::string text) {
    std::lock_guard lock(mutex);
    errors.push_back(std::move(text));
    while (errors.size() > 1000) errors.erase(errors.begin());
    changed.notify_all();
  }

  void post(Task task) {
    std::unique_lock lock(mutex);
    if (!open) {
      Error reason(halted.value_or("The script runtime has stopped"));
      lock.unlock();
      if (task.cancel) task.cancel(reason);
      return;
    }
    tasks.push_back(std::move(task));
    uv_async_send(wakeup);
    changed.notify_all();
  }
};

struct Completion::State {
  std::shared_ptr<Mailbox> mailbox;
  uint64_t id;
  std::atomic<bool> settled{false};

  void settle(bool ok, ValueFn make, OpError error);
  ~State() {
    if (!settled.load()) settle(false, {}, OpError::error("The operation ended without a result"));
  }
};

// --- The runtime thread's state -----------------------------------------------------------------

struct OpEntry {
  RuntimeImpl* impl;
  Op op;
};

struct RuntimeImpl {
  explicit RuntimeImpl(RuntimeOptions opts) : options(std::move(opts)), mailbox(std::make_shared<Mailbox>()) {}

  RuntimeOptions options;
  std::shared_ptr<Mailbox> mailbox;
  StateStore state;
  std::thread thread;
  std::thread::id thread_id;
  pid_t thread_tid = 0;  // the runtime thread's kernel id: its child processes are listed under it
  pthread_t thread_handle{};

  // Valid on the runtime thread only.
  node::MultiIsolatePlatform* platform = nullptr;
  std::unique_ptr<node::CommonEnvironmentSetup> setup;
  v8::Isolate* isolate = nullptr;
  node::Environment* env = nullptr;
  uv_loop_t* loop = nullptr;
  uv_async_t wakeup{};
  std::mutex env_mutex;  // guards `env_alive` against a stop from another thread
  bool env_alive = false;
  std::atomic<bool> halted{false};
  std::vector<std::unique_ptr<OpEntry>> op_entries;
  v8::Global<v8::Object> api;  // what bootstrap.js returned
  // The promises of pending operations, each with the call whose code started it.
  struct PendingOp {
    v8::Global<v8::Promise::Resolver> resolver;
    uint64_t call = 0;
  };
  std::unordered_map<uint64_t, PendingOp> resolvers;
  uint64_t next_id = 1;
  // Hosts waiting for a module evaluation or a script's promise, and what they get when the loop
  // goes idle first.
  // The waiters are completed on the runtime thread, or by the watchdog when their promise has not
  // settled in time or the thread does not come back to its loop.
  struct Waiter {
    std::function<void(Result<void>)> done;
    std::string_view when_idle;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Fails on the first uncaught error of its own call's code (SettleStyle::Hook), kept here.
    bool catch_uncaught = false;
    std::optional<std::string> uncaught;
  };
  std::mutex waiters_mutex;
  std::unordered_map<uint64_t, Waiter> evaluations;
  // Removes and returns the waiter `id` (empty `done` when there is none).
  Waiter take_waiter(uint64_t id);
  std::vector<Waiter> take_all_waiters();

  // --- Watchdog: script code that keeps the thread from its event loop, promises that never
  // settle ------------------------------------------------------------------------------------
  // Since when (steady clock, ns) the thread has been away from its loop's wait; 0 while it waits
  // for I/O, timers or tasks.
  std::atomic<int64_t> active_since{0};
  static int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // The thread is back at its loop (no script frame on its stack): what the watchdog requested
  // for the code it stopped ends here, on the isolate's own thread. V8 lets only this thread
  // cancel a termination; done from the watchdog while the stopped code still unwinds, it drops
  // the exception V8 is unwinding with (a fatal error in the call that returns).
  void mark_waiting() { back_in_loop(0); }
  void mark_turn() { back_in_loop(steady_ns()); }
  void back_in_loop(int64_t since) {
    std::lock_guard lock(stop_mutex);
    active_since = since;
    if (!halted) isolate->CancelTerminateExecution();
  }
  // Orders the watchdog's termination requests with the thread's return to its loop: a request
  // is made only while the thread is still away since the same moment, so none outlives the code
  // it was for and stops the next call.
  std::mutex stop_mutex;
  void mark_active() {
    int64_t idle = 0;
    active_since.compare_exchange_strong(idle, steady_ns());
  }
  // The runtime's own start (Node's bootstrap, the extension scripts) is not script code that a
  // busy limit stops: on a starved core it may take longer than a short limit.
  std::atomic<bool> bootstrapped{false};
  std::atomic<bool> terminated_busy{false};  // the watchdog stopped busy script code
  // How many times the watchdog has stopped busy code, in memory shared with the scripts' side
  // (host.stops, an Int32Array of one element, read by bootstrap.js's process.nextTick): a tick
  // chain begun before a stop is dropped, however soon after it the thread runs ticks again.
  // Made by the bootstrap, counted by the watchdog once bootstrapped.
  std::shared_ptr<v8::BackingStore> stops;
  void count_stop();
  // Which call's code runs, and which calls were stopped last, in memory shared with the scripts'
  // side (host.calls, an Int32Array, bootstrap.js): [0] the call whose code the thread entered
  // last (0: none), [1..kStoppedCallSlots] the calls the watchdog stopped last, [slots + 1] where
  // the next one goes. Every host call that waits for a promise is a call, its id its waiter's.
  static constexpr int kStoppedCallSlots = 4;
  std::shared_ptr<v8::BackingStore> calls;
  int32_t call_slot(int index) const {
    return std::atomic_ref<int32_t>(static_cast<int32_t*>(calls->Data())[index]).load();
  }
  void note_stopped_call(uint64_t id);
  bool call_stopped(uint64_t id) const;
  // Stopped calls that no longer fit in host.calls (runtime thread only; the latest 256).
  std::deque<uint64_t> stopped_calls;
  // An uncaught error of call `call`'s code (0: of no call): kept for that call's waiter when it
  // fails on such errors; logged and dropped when the call has ended.
  void charge_error(uint64_t call, const std::string& text);
  std::atomic<bool> abandoned{false};        // the thread never came back: the Runtime lets it go
  std::thread watchdog;
  std::mutex watchdog_mutex;
  std::condition_variable watchdog_wake;
  bool watchdog_stop = false;
  uv_prepare_t prepare_handle{};
  uv_check_t check_handle{};
  void watchdog_main();
  // Brings back a thread held in a blocking call: ends the child processes the runtime thread
  // started (child_process.execSync waits for them) with all their descendants, and interrupts
  // the thread's system call. Watchdog thread.
  void interrupt_blocking_call();
  void fail_waiters(const std::string& reason);
  void expire_waiters();
  // Gives up the runtime thread, which is stuck in a call that termination cannot end: every
  // waiting and later call fails with `reason`. The thread counts among the given-up threads
  // (base/given_up_threads.h) until it ends.
  void abandon(const std::string& reason);
  std::string busy_error() const {
    return fmt::format("The script was stopped: it kept the script runtime busy for {} ms without returning to its event loop",
                       options.busy_limit.count());
  }
  // Calls `api_name`(first[, second], id) on the runtime thread, which reports to host.settled(id).
  Result<void> wait_for_settlement(Runtime* runtime, const char* api_name, std::string_view first,
                                   std::optional<std::string_view> second, std::string_view when_idle);
  // Registers `done` as waiting (its settle limit starts now); the id for await_value.
  uint64_t add_waiter(std::function<void(Result<void>)> done, SettleStyle style, std::string_view when_idle);
  // Reports to waiter `id` once `value` (a promise, or any other value at once) has settled.
  void await_value(uint64_t id, v8::Local<v8::Value> value, SettleStyle style);

  void thread_main(std::shared_ptr<std::promise<Result<void>>> started);
  Result<void> bootstrap();
  void main_loop();
  void run_task(Task& task);
  void drain_tasks();
  void halt(std::string reason);
  void teardown();

  v8::Local<v8::Context> context() const { return setup->context(); }
  v8::Local<v8::String> str(std::string_view text) const {
    return v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal, static_cast<int>(text.size()))
        .ToLocalChecked();
  }
  // Calls a function of what bootstrap.js returned; empty when it threw or the runtime is stopping.
  v8::MaybeLocal<v8::Value> call_api(const char* name, std::initializer_list<v8::Local<v8::Value>> args) {
    v8::Local<v8::Value> fn;
    if (api.IsEmpty() || !api.Get(isolate)->Get(context(), str(name)).ToLocal(&fn) || !fn->IsFunction()) return {};
    std::vector<v8::Local<v8::Value>> argv(args);
    auto result = fn.As<v8::Function>()->Call(context(), v8::Undefined(isolate), static_cast<int>(argv.size()), argv.data());
    // A script that stopped the runtime (process.reallyExit, say) may still have finished its
    // last statements before the termination took hold: that is no success.
    if (halted) return {};
    return result;
  }
  // The text of a caught exception: "Uncaught " and the value, or with `loader_style` a loader
  // error's own message.
  std::string exception_text(const v8::TryCatch& try_catch, bool loader_style = false);

  void pending_started() {
    if (resolvers.size() == 1) uv_ref(reinterpret_cast<uv_handle_t*>(&wakeup));
  }
  void pending_ended() {
    if (resolvers.empty()) uv_unref(reinterpret_cast<uv_handle_t*>(&wakeup));
  }
  void settle(uint64_t id, bool ok, const ValueFn& make, const OpError& error, Scope& scope);
  static void settle_in(Scope& scope, uint64_t id, bool ok, const ValueFn& make, const OpError& error) {
    scope.impl_->settle(id, ok, make, error, scope);
  }

  static void op_callback(const v8::FunctionCallbackInfo<v8::Value>& info);
  // The host object that bootstrap.js receives (host_functions.cpp).
  v8::Local<v8::Object> host_object();
  static size_t near_heap_limit(void* data, size_t current, size_t initial);
};


}  // namespace zembrit::script
