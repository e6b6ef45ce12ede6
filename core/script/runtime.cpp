#include "script/runtime.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <node.h>
#include <pthread.h>
#include <signal.h>
#include <uv.h>
#include <fcntl.h>
#include <unistd.h>

#include "js/sources.h"
#include "script/v8_text.h"
#include "log/log.h"

namespace zembrit::script {

using SettleStyle = Runtime::SettleStyle;

namespace {

constexpr std::string_view kTarget = "zembrit::script";
// The module loader logs under the target of the records and documents it serves.
constexpr std::string_view kLoaderTarget = "zembrit::types";

constexpr std::string_view kModuleStillPending =
    "Module evaluation is still pending but there are no pending ops or dynamic imports. This "
    "situation is often caused by unresolved promises.";
constexpr std::string_view kPromiseStillPending =
    "Promise resolution is still pending but the event loop has already resolved.";

// --- Process-wide Node set-up ------------------------------------------------------------------

struct Process {
  std::unique_ptr<node::InitializationResult> init;
  std::string error;
};

std::mutex process_mutex;
Process* process_state = nullptr;

Process& process_init(const std::vector<std::string>& v8_flags) {
  std::lock_guard lock(process_mutex);
  if (process_state) return *process_state;
  process_state = new Process();  // lives until the process ends, as Node's platform does
  // vm modules carry our loader; the global `crypto` (Web Crypto) is standard in later Nodes and
  // in browsers. OpenSSL is left to initialise itself on first use (OpenSSL 3
  // does, with the system configuration): Node's own set-up of it costs ~100 ms at start and
  // would touch the host's OpenSSL state.
  // The heap limit bounds what one script can take from the host (V8's default is 4 GB here).
  std::vector<std::string> args{"zembrit", "--experimental-vm-modules", "--experimental-global-webcrypto",
                                "--no-warnings", "--max-old-space-size=512",
                                // Script code stopped by the watchdog leaves async contexts on
                                // Node's stack that it would otherwise take as fatal corruption;
                                // the runtime clears the stack when it resumes.
                                "--no-force-async-hooks-checks"};
  args.insert(args.end(), v8_flags.begin(), v8_flags.end());
  auto flags = static_cast<node::ProcessInitializationFlags::Flags>(
      node::ProcessInitializationFlags::kNoStdioInitialization |
      node::ProcessInitializationFlags::kNoDefaultSignalHandling |
      node::ProcessInitializationFlags::kDisableNodeOptionsEnv |
      node::ProcessInitializationFlags::kNoPrintHelpOrVersionOutput |
      node::ProcessInitializationFlags::kNoAdjustResourceLimits |
      node::ProcessInitializationFlags::kNoUseLargePages |
      node::ProcessInitializationFlags::kNoInitOpenSSL);
  process_state->init = node::InitializeOncePerProcess(args, flags);
  // Node ignores SIGPIPE only with its own signal handling, which stays off here: without this a
  // script writing to a closed pipe (a child's stdin, say) would end the host process. A host
  // that has chosen its own disposition keeps it.
  struct sigaction current {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
  const auto& init = *process_state->init;
  if (init.early_return() || !init.platform()) {
    std::string text;
    for (const auto& e : init.errors()) text += (text.empty() ? "" : "; ") + e;
    process_state->error = "Failed to initialize the script runtime: " + (text.empty() ? "exit code " + std::to_string(init.exit_code()) : text);
  }
  return *process_state;
}

std::string current_dir_url() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return "file:///";
  std::string out = "file://";
  for (unsigned char c : dir.generic_string()) {
    if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (out.back() != '/') out += '/';
  return out;
}

// V8's Maybe results that carry nothing worth checking here.
inline void discard(v8::Maybe<bool>) {}

// An exception must never be thrown over a terminating isolate: it would turn the termination
// (process.exit, out of memory, shutdown) into an ordinary error that a script can catch.
void throw_unless_terminating(v8::Isolate* isolate, v8::Local<v8::Value> error) {
  if (!isolate->IsExecutionTerminating()) isolate->ThrowException(error);
}

}  // namespace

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

  // Valid on the runtime thread only.
  node::MultiIsolatePlatform* platform = nullptr;
  std::unique_ptr<node::CommonEnvironmentSetup> setup;
  v8::Isolate* isolate = nullptr;
  node::Environment* env = nullptr;
  uv_loop_t* loop = nullptr;
  uv_async_t wakeup{};
  std::mutex env_mutex;  // guards `env_alive` against a stop from another thread
  bool env_alive = false;
  bool halted = false;
  std::vector<std::unique_ptr<OpEntry>> op_entries;
  v8::Global<v8::Object> api;  // what bootstrap.js returned
  std::unordered_map<uint64_t, v8::Global<v8::Promise::Resolver>> resolvers;
  uint64_t next_id = 1;
  // Hosts waiting for a module evaluation or a script's promise, and what they get when the loop
  // goes idle first.
  struct Waiter {
    std::function<void(Result<void>)> done;
    std::string_view when_idle;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  };
  std::atomic<size_t> waiter_count{0};

  // --- Watchdog: script code that keeps the thread busy, promises that never settle ---------
  std::atomic<uint64_t> loop_turns{0};    // advanced whenever the thread is back in its loop
  std::atomic<bool> terminated_busy{false};  // the watchdog stopped busy script code
  std::thread watchdog;
  std::mutex watchdog_mutex;
  std::condition_variable watchdog_wake;
  bool watchdog_stop = false;
  pthread_t thread_handle{};
  uv_prepare_t prepare_handle{};
  uv_check_t check_handle{};
  void watchdog_main();
  void fail_waiters(const std::string& reason);
  void check_deadlines();
  std::string busy_error() const {
    return fmt::format("The script was stopped: it kept the script runtime busy for {} ms without returning to its event loop",
                       options.busy_limit.count());
  }
  std::unordered_map<uint64_t, Waiter> evaluations;
  // Calls `api_name`(first[, second], id) on the runtime thread, which reports to host.settled(id).
  Result<void> wait_for_settlement(Runtime* runtime, const char* api_name, std::string_view first,
                                   std::optional<std::string_view> second, std::string_view when_idle);
  // Reports to `done` once `value` (a promise, or any other value at once) has settled.
  void await_value(v8::Local<v8::Value> value, SettleStyle style, std::string_view when_idle,
                   std::function<void(Result<void>)> done);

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
  static size_t near_heap_limit(void* data, size_t current, size_t initial);
};

// --- Scope -----------------------------------------------------------------------------------------

v8::Isolate* Scope::isolate() const { return impl_->isolate; }
v8::Local<v8::Context> Scope::context() const { return impl_->context(); }
StateStore& Scope::state() const { return impl_->state; }
v8::Local<v8::String> Scope::string(std::string_view text) const { return impl_->str(text); }

std::string Scope::to_utf8(v8::Local<v8::Value> value) const {
  v8::TryCatch try_catch(impl_->isolate);
  return utf8(impl_->isolate, value);
}

Result<std::vector<std::string>> Scope::string_list(v8::Local<v8::Value> value) const {
  if (!value->IsArray()) return fail("Expected an array of strings");
  auto array = value.As<v8::Array>();
  std::vector<std::string> out;
  for (uint32_t i = 0; i < array->Length(); ++i) {
    v8::Local<v8::Value> item;
    if (!array->Get(context(), i).ToLocal(&item) || !item->IsString()) return fail("Expected an array of strings");
    out.push_back(utf8(impl_->isolate, item));
  }
  return out;
}

Result<v8::Local<v8::Value>> Scope::run_script(std::string_view name, std::string_view source) {
  auto* impl = impl_;
  v8::TryCatch try_catch(impl->isolate);
  v8::Local<v8::Value> result;
  if (!impl->call_api("runScript", {impl->str(name), impl->str(source)}).ToLocal(&result)) {
    return fail(impl->exception_text(try_catch));
  }
  return result;
}

Result<v8::Local<v8::Value>> Scope::call_api(const char* name, std::initializer_list<v8::Local<v8::Value>> args,
                                             bool loader_style) {
  v8::TryCatch try_catch(impl_->isolate);
  v8::Local<v8::Value> result;
  if (!impl_->call_api(name, args).ToLocal(&result)) return fail(impl_->exception_text(try_catch, loader_style));
  return result;
}

std::string Scope::exception_text(const v8::TryCatch& try_catch) const { return impl_->exception_text(try_catch); }

std::string OpArgs::text(int index) const {
  auto value = info_[index];
  if (!value->IsString()) return {};
  return utf8(isolate(), value);
}

// --- Completion --------------------------------------------------------------------------------

void Completion::State::settle(bool ok, ValueFn make, OpError error) {
  if (settled.exchange(true)) return;
  uint64_t op_id = id;
  mailbox->post(Task{[op_id, ok, make = std::move(make), error = std::move(error)](Scope& scope) {
                       RuntimeImpl::settle_in(scope, op_id, ok, make, error);
                     },
                     {}});
}

void Completion::resolve(ValueFn make) const { state_->settle(true, std::move(make), {}); }
void Completion::reject(OpError error) const { state_->settle(false, {}, std::move(error)); }

namespace {

v8::Local<v8::Value> make_error(v8::Isolate* isolate, const OpError& error) {
  auto text = v8::String::NewFromUtf8(isolate, error.message.data(), v8::NewStringType::kNormal,
                                      static_cast<int>(error.message.size()))
                  .ToLocalChecked();
  return error.kind == OpError::Kind::TypeError ? v8::Exception::TypeError(text) : v8::Exception::Error(text);
}

}  // namespace

void RuntimeImpl::settle(uint64_t id, bool ok, const ValueFn& make, const OpError& error, Scope& scope) {
  auto it = resolvers.find(id);
  if (it == resolvers.end()) return;
  auto resolver = it->second.Get(isolate);
  resolvers.erase(it);
  pending_ended();
  auto ctx = context();
  if (isolate->IsExecutionTerminating()) return;
  if (!ok) {
    discard(resolver->Reject(ctx, make_error(isolate, error)));
    return;
  }
  v8::TryCatch try_catch(isolate);
  v8::Local<v8::Value> value;
  try {
    value = make ? make(scope) : v8::Local<v8::Value>(v8::Undefined(isolate));
  } catch (const std::exception& e) {
    discard(resolver->Reject(ctx, make_error(isolate, OpError::error(fmt::format("Internal error: {}", e.what())))));
    return;
  }
  if (try_catch.HasCaught()) {
    if (try_catch.HasTerminated()) return;
    discard(resolver->Reject(ctx, try_catch.Exception()));
    return;
  }
  if (value.IsEmpty()) value = v8::Undefined(isolate);
  discard(resolver->Resolve(ctx, value));
}

void RuntimeImpl::op_callback(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* entry = static_cast<OpEntry*>(info.Data().As<v8::External>()->Value());
  RuntimeImpl* impl = entry->impl;
  if (impl->isolate->IsExecutionTerminating()) return;
  Scope scope(impl);
  OpArgs args(scope, info);
  // A library exception must not unwind through V8's frames.
  auto guarded = [&](auto&& fn) -> std::invoke_result_t<decltype(fn)> {
    try {
      return fn();
    } catch (const std::exception& e) {
      return std::unexpected(OpError::error(fmt::format("Internal error in {}: {}", entry->op.name, e.what())));
    } catch (...) {
      return std::unexpected(OpError::error(fmt::format("Internal error in {}", entry->op.name)));
    }
  };
  if (auto* sync = std::get_if<SyncOp>(&entry->op.fn)) {
    auto result = guarded([&] { return (*sync)(args); });
    if (!result) {
      throw_unless_terminating(impl->isolate, make_error(impl->isolate, result.error()));
      return;
    }
    info.GetReturnValue().Set(*result);
    return;
  }
  auto& async = std::get<AsyncOp>(entry->op.fn);
  v8::Local<v8::Promise::Resolver> resolver;
  if (!v8::Promise::Resolver::New(impl->context()).ToLocal(&resolver)) return;
  uint64_t id = impl->next_id++;
  impl->resolvers.emplace(id, v8::Global<v8::Promise::Resolver>(impl->isolate, resolver));
  impl->pending_started();
  auto state = std::make_shared<Completion::State>();
  state->mailbox = impl->mailbox;
  state->id = id;
  auto result = guarded([&] { return async(args, Completion(state)); });
  if (!result) {
    state->settled = true;
    impl->resolvers.erase(id);
    impl->pending_ended();
    throw_unless_terminating(impl->isolate, make_error(impl->isolate, result.error()));
    return;
  }
  info.GetReturnValue().Set(resolver->GetPromise());
}

// --- Runtime thread ----------------------------------------------------------------------------

size_t RuntimeImpl::near_heap_limit(void* data, size_t current, size_t initial) {
  auto* impl = static_cast<RuntimeImpl*>(data);
  log::error(kTarget, "A script ran out of memory (heap limit {} MB): stopping the script runtime",
             current >> 20);
  impl->halt("The script runtime stopped: out of memory");
  // Room for the terminated script to unwind.
  return current + std::max<size_t>(initial / 2, size_t{32} << 20);
}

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

std::string RuntimeImpl::exception_text(const v8::TryCatch& try_catch, bool loader_style) {
  if (try_catch.HasTerminated() && !halted && terminated_busy.load()) return busy_error();
  if (try_catch.HasTerminated() || halted || !try_catch.HasCaught()) {
    std::lock_guard lock(mailbox->mutex);
    return mailbox->halted.value_or("The script runtime has stopped");
  }
  v8::TryCatch inner(isolate);
  v8::Local<v8::Value> text;
  if (call_api(loader_style ? "describeFailure" : "formatUncaught", {try_catch.Exception(), v8::False(isolate)}).ToLocal(&text)) {
    return utf8(isolate, text);
  }
  return "Uncaught " + utf8(isolate, try_catch.Exception());
}

namespace {

RuntimeImpl* impl_of(const v8::FunctionCallbackInfo<v8::Value>& info) {
  return static_cast<RuntimeImpl*>(info.Data().As<v8::External>()->Value());
}

void host_log(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* impl = impl_of(info);
  int level = info[0]->Int32Value(impl->context()).FromMaybe(1);
  auto lvl = static_cast<log::Level>(std::clamp(level, 0, 4));
  if (!log::enabled(lvl, kLoaderTarget)) return;
  log::write(lvl, kLoaderTarget, "{}", utf8(impl->isolate, info[1]));
}

void host_report_error(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* impl = impl_of(info);
  std::string text = utf8(impl->isolate, info[0]);
  log::debug(kTarget, "Uncaught error in the script runtime: {}", text);
  std::lock_guard lock(impl->mailbox->mutex);
  impl->mailbox->errors.push_back(std::move(text));
  impl->mailbox->changed.notify_all();
}

void host_source(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* impl = impl_of(info);
  auto text = js::source(utf8(impl->isolate, info[0]));
  if (text) info.GetReturnValue().Set(impl->str(*text));
}

// The process's working directory as it is now. Node's process.cwd() keeps the first answer
// until a script calls process.chdir(), so it misses a change of directory made by the host.
void host_cwd(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* impl = impl_of(info);
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) {
    throw_unless_terminating(impl->isolate, v8::Exception::Error(impl->str(ec.message())));
    return;
  }
  info.GetReturnValue().Set(impl->str(dir.string()));
}

void host_memory_module(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* impl = impl_of(info);
  std::string name = utf8(impl->isolate, info[0]);
  if (impl->options.memory_modules) {
    auto it = impl->options.memory_modules->find(name);
    if (it != impl->options.memory_modules->end()) info.GetReturnValue().Set(impl->str(it->second));
    return;
  }
  if (name == "builtin.ts" || name == "vorediv.js") {
    if (auto text = js::source(name)) info.GetReturnValue().Set(impl->str(*text));
  }
}

void host_settled(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* impl = impl_of(info);
  auto id = static_cast<uint64_t>(info[0]->NumberValue(impl->context()).FromMaybe(0));
  auto it = impl->evaluations.find(id);
  if (it == impl->evaluations.end()) return;
  auto done = std::move(it->second.done);
  impl->evaluations.erase(it);
  impl->waiter_count = impl->evaluations.size();
  if (info[1]->IsTrue()) {
    done({});
  } else {
    done(fail(utf8(impl->isolate, info[2])));
  }
}

}  // namespace

void RuntimeImpl::fail_waiters(const std::string& reason) {
  auto failed = std::move(evaluations);
  evaluations.clear();
  waiter_count = 0;
  for (auto& [id, waiter] : failed) waiter.done(fail(reason));
}

void RuntimeImpl::check_deadlines() {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::function<void(Result<void>)>> expired;
  for (auto it = evaluations.begin(); it != evaluations.end();) {
    if (it->second.deadline <= now) {
      expired.push_back(std::move(it->second.done));
      it = evaluations.erase(it);
    } else {
      ++it;
    }
  }
  waiter_count = evaluations.size();
  for (auto& done : expired) {
    done(failf("The script's promise did not settle within {} s", options.settle_limit.count() / 1000.0));
  }
}

// Runs beside the runtime thread. Script code counts as busy when the loop has not come round
// for the whole limit while the thread kept using the processor (a thread waiting for I/O or
// timers uses none).
void RuntimeImpl::watchdog_main() {
  using namespace std::chrono;
  auto tick = std::clamp<milliseconds>(options.busy_limit.count() > 0 ? options.busy_limit / 10 : seconds(1),
                                       milliseconds(5), seconds(1));
  if (options.settle_limit.count() > 0) tick = std::min<milliseconds>(tick, std::max<milliseconds>(options.settle_limit / 4, milliseconds(5)));
  clockid_t cpu_clock;
  bool have_cpu_clock = pthread_getcpuclockid(thread_handle, &cpu_clock) == 0;
  auto cpu_now = [&]() -> nanoseconds {
    timespec ts{};
    if (!have_cpu_clock || clock_gettime(cpu_clock, &ts) != 0) return nanoseconds(0);
    return seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
  };
  uint64_t turns = loop_turns.load();
  auto since = steady_clock::now();
  auto cpu_since = cpu_now();
  std::unique_lock lock(watchdog_mutex);
  while (!watchdog_wake.wait_for(lock, tick, [this] { return watchdog_stop; })) {
    if (waiter_count.load() > 0 && options.settle_limit.count() > 0) {
      mailbox->post(Task{[this](Scope&) { check_deadlines(); }, {}});
    }
    if (options.busy_limit.count() <= 0 || !have_cpu_clock) continue;
    auto now = steady_clock::now();
    auto current = loop_turns.load();
    if (current != turns) {
      turns = current;
      since = now;
      cpu_since = cpu_now();
      continue;
    }
    auto wall = now - since;
    if (wall < options.busy_limit) continue;
    auto cpu = cpu_now() - cpu_since;
    if (cpu * 2 < wall) {
      // Waiting, not computing: start a new window.
      since = now;
      cpu_since = cpu_now();
      continue;
    }
    log::warn(kTarget, "{}", busy_error());
    terminated_busy = true;
    isolate->TerminateExecution();
    // Give the stopped code time to unwind, then let scripts run again.
    lock.unlock();
    std::this_thread::sleep_for(milliseconds(50));
    lock.lock();
    if (!halted) isolate->CancelTerminateExecution();
    std::string reason = busy_error();
    mailbox->post(Task{[this, reason](Scope&) {
                         terminated_busy = false;
                         v8::TryCatch ignored(isolate);
                         (void)call_api("clearAsyncContexts", {});
                         fail_waiters(reason);
                       },
                       {}});
    turns = loop_turns.load();
    since = steady_clock::now();
    cpu_since = cpu_now();
  }
}

Result<void> RuntimeImpl::bootstrap() {
  v8::TryCatch try_catch(isolate);
  auto ctx = context();
  std::string failure;

  auto host = v8::Object::New(isolate);
  auto data = v8::External::New(isolate, this);
  auto add = [&](const char* name, v8::FunctionCallback fn) {
    auto f = v8::Function::New(ctx, fn, data).ToLocalChecked();
    discard(host->Set(ctx, str(name), f));
  };
  add("log", host_log);
  add("reportError", host_report_error);
  add("source", host_source);
  add("memoryModule", host_memory_module);
  add("cwd", host_cwd);
  add("settled", host_settled);
  discard(host->Set(ctx, str("mainModule"), str(options.main_module)));
  auto stdio = v8::Array::New(isolate, 3);
  for (uint32_t i = 0; i < 3; ++i) discard(stdio->Set(ctx, i, v8::Integer::New(isolate, options.stdio[i])));
  discard(host->Set(ctx, str("stdio"), stdio));

  auto ops = v8::Object::New(isolate, v8::Null(isolate), nullptr, nullptr, 0);
  for (auto& extension : options.extensions) {
    for (auto& op : extension.ops) {
      auto entry = std::make_unique<OpEntry>(OpEntry{this, op});
      auto fn = v8::Function::New(ctx, op_callback, v8::External::New(isolate, entry.get())).ToLocalChecked();
      fn->SetName(str(op.name));
      discard(ops->Set(ctx, str(op.name), fn));
      op_entries.push_back(std::move(entry));
    }
  }
  discard(host->Set(ctx, str("ops"), ops));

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

void RuntimeImpl::thread_main(std::shared_ptr<std::promise<Result<void>>> started) {
  thread_id = std::this_thread::get_id();
  for (auto& fd : options.stdio) {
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
      static_cast<node::EnvironmentFlags::Flags>(node::EnvironmentFlags::kOwnsProcessState |
                                                 node::EnvironmentFlags::kNoCreateInspector));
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
    uv_unref(reinterpret_cast<uv_handle_t*>(&wakeup));
    // Each turn of the loop tells the watchdog that scripts returned to it.
    uv_prepare_init(loop, &prepare_handle);
    prepare_handle.data = this;
    uv_prepare_start(&prepare_handle, [](uv_prepare_t* handle) { static_cast<RuntimeImpl*>(handle->data)->loop_turns++; });
    uv_unref(reinterpret_cast<uv_handle_t*>(&prepare_handle));
    uv_check_init(loop, &check_handle);
    check_handle.data = this;
    uv_check_start(&check_handle, [](uv_check_t* handle) { static_cast<RuntimeImpl*>(handle->data)->loop_turns++; });
    uv_unref(reinterpret_cast<uv_handle_t*>(&check_handle));
    thread_handle = pthread_self();
    watchdog = std::thread([this] { watchdog_main(); });
    {
      std::lock_guard lock(mailbox->mutex);
      mailbox->wakeup = &wakeup;
    }
    {
      std::lock_guard lock(env_mutex);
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
    auto elapsed = [](auto from, auto to) { return std::chrono::duration<double, std::milli>(to - from).count(); };
    log::debug(kTarget, "Script runtime bootstrapped in {:.1f}ms (environment {:.1f}ms)",
               elapsed(begin, std::chrono::steady_clock::now()), elapsed(begin, created));
    started->set_value(booted);
    if (booted) main_loop();
    teardown();
  }
  setup.reset();
}

void RuntimeImpl::run_task(Task& task) {
  v8::HandleScope handle_scope(isolate);
  v8::Context::Scope context_scope(context());
  node::CallbackScope callback_scope(isolate, v8::Object::New(isolate), {0, 0});
  Scope scope(this);
  task.run(scope);
  loop_turns++;
}

void RuntimeImpl::drain_tasks() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mailbox->mutex);
      if (mailbox->tasks.empty() || halted) return;
      task = std::move(mailbox->tasks.front());
      mailbox->tasks.pop_front();
    }
    run_task(task);
  }
}

void RuntimeImpl::main_loop() {
  auto stopping = [this] {
    std::lock_guard lock(mailbox->mutex);
    return halted || mailbox->stop_requested;
  };
  for (;;) {
    drain_tasks();
    if (stopping()) return;
    uv_run(loop, UV_RUN_DEFAULT);
    if (stopping()) return;
    platform->DrainTasks(isolate);
    if (stopping()) return;
    if (uv_loop_alive(loop)) continue;
    {
      std::lock_guard lock(mailbox->mutex);
      if (!mailbox->tasks.empty()) continue;
    }
    // Idle: a module evaluation that has not finished now never will.
    auto idle_waiters = std::move(evaluations);
    evaluations.clear();
    waiter_count = 0;
    for (auto& [id, waiter] : idle_waiters) waiter.done(fail(std::string(waiter.when_idle)));
    std::unique_lock lock(mailbox->mutex);
    if (!mailbox->tasks.empty() || mailbox->stop_requested) continue;
    mailbox->idle = true;
    loop_turns++;
    mailbox->changed.notify_all();
    mailbox->changed.wait(lock, [this] { return !mailbox->tasks.empty() || mailbox->stop_requested; });
    mailbox->idle = false;
  }
}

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
  auto left_waiters = std::move(evaluations);
  evaluations.clear();
  waiter_count = 0;
  for (auto& [id, waiter] : left_waiters) waiter.done(std::unexpected(reason));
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
  uv_close(reinterpret_cast<uv_handle_t*>(&prepare_handle), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&check_handle), nullptr);
  uv_close(reinterpret_cast<uv_handle_t*>(&wakeup), nullptr);
  // The first run may only clear the stop flag that node::Stop() set.
  uv_run(loop, UV_RUN_NOWAIT);
  uv_run(loop, UV_RUN_NOWAIT);
}

Result<void> RuntimeImpl::wait_for_settlement(Runtime* runtime, const char* api_name, std::string_view first,
                                              std::optional<std::string_view> second, std::string_view when_idle) {
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto future = done->get_future();
  std::string a(first);
  std::optional<std::string> b(second);
  runtime->start_settle(
      [this, api_name, a, b](Scope& scope) -> Result<v8::Local<v8::Value>> {
        v8::TryCatch try_catch(isolate);
        auto result = b ? call_api(api_name, {scope.string(a), scope.string(*b)}) : call_api(api_name, {scope.string(a)});
        v8::Local<v8::Value> value;
        if (!result.ToLocal(&value)) return fail(exception_text(try_catch, !b));
        return value;
      },
      [done](Result<void> outcome) { done->set_value(std::move(outcome)); },
      second ? SettleStyle::Uncaught : SettleStyle::Loader, when_idle);
  return future.get();
}

void RuntimeImpl::await_value(v8::Local<v8::Value> value, SettleStyle style, std::string_view when_idle,
                              std::function<void(Result<void>)> done) {
  uint64_t id = next_id++;
  Waiter waiter{std::move(done), when_idle};
  if (options.settle_limit.count() > 0) waiter.deadline = std::chrono::steady_clock::now() + options.settle_limit;
  evaluations.emplace(id, std::move(waiter));
  waiter_count = evaluations.size();
  v8::TryCatch try_catch(isolate);
  auto number = v8::Number::New(isolate, static_cast<double>(id));
  auto result = call_api("awaitValue", {value, number, v8::Boolean::New(isolate, style == SettleStyle::Loader)});
  if (result.IsEmpty()) {
    auto it = evaluations.find(id);
    if (it == evaluations.end()) return;
    auto waiter = std::move(it->second.done);
    evaluations.erase(it);
    waiter_count = evaluations.size();
    waiter(fail(exception_text(try_catch)));
  }
}

// --- Runtime ---------------------------------------------------------------------------------

Result<void> initialize_process(const std::vector<std::string>& v8_flags) {
  auto& process = process_init(v8_flags);
  if (!process.error.empty()) return fail(process.error);
  return {};
}

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  auto& process = process_init({});
  if (!process.error.empty()) return fail(process.error);
  if (options.main_module.empty()) options.main_module = current_dir_url();
  auto impl = std::make_shared<RuntimeImpl>(std::move(options));
  impl->platform = process.init->platform();
  auto started = std::make_shared<std::promise<Result<void>>>();
  auto ready = started->get_future();
  impl->thread = std::thread([raw = impl.get(), started] { raw->thread_main(started); });
  auto result = ready.get();
  if (!result) {
    impl->thread.join();
    return std::unexpected(result.error());
  }
  log::debug(kTarget, "Script runtime started (main module {})", impl->options.main_module);
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(impl_->mailbox->mutex);
    impl_->mailbox->stop_requested = true;
    if (impl_->mailbox->wakeup) uv_async_send(impl_->mailbox->wakeup);
    impl_->mailbox->changed.notify_all();
  }
  {
    // Ends a script that is still running (an endless loop, say).
    std::lock_guard lock(impl_->env_mutex);
    if (impl_->env_alive) node::Stop(impl_->env);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

StateStore& Runtime::state() { return impl_->state; }
const std::string& Runtime::main_module() const { return impl_->options.main_module; }

bool Runtime::stopped() const {
  std::lock_guard lock(impl_->mailbox->mutex);
  return !impl_->mailbox->open || impl_->mailbox->halted.has_value();
}

Result<void> Runtime::post_and_wait(std::function<void(Scope&)> task) {
  if (std::this_thread::get_id() == impl_->thread_id) {
    return fail("The script runtime cannot wait for itself: call it from another thread");
  }
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto future = done->get_future();
  impl_->mailbox->post(Task{[done, task = std::move(task)](Scope& scope) {
                              // A C++ exception must not unwind through Node's frames.
                              try {
                                task(scope);
                              } catch (const std::exception& e) {
                                done->set_value(failf("Internal error: {}", e.what()));
                                return;
                              } catch (...) {
                                done->set_value(fail("Internal error"));
                                return;
                              }
                              done->set_value({});
                            },
                            [done](const Error& reason) { done->set_value(std::unexpected(reason)); }});
  return future.get();
}

void Runtime::start_settle(std::function<Result<v8::Local<v8::Value>>(Scope&)> start,
                           std::function<void(Result<void>)> done, SettleStyle style, std::string_view when_idle) {
  auto shared_done = std::make_shared<std::function<void(Result<void>)>>(std::move(done));
  RuntimeImpl* impl = impl_.get();
  impl->mailbox->post(Task{[impl, start = std::move(start), shared_done, style, when_idle](Scope& scope) {
                             Result<v8::Local<v8::Value>> value;
                             try {
                               value = start(scope);
                             } catch (const std::exception& e) {
                               value = failf("Internal error: {}", e.what());
                             } catch (...) {
                               value = fail("Internal error");
                             }
                             if (!value) {
                               (*shared_done)(std::unexpected(value.error()));
                               return;
                             }
                             impl->await_value(*value, style, when_idle, *shared_done);
                           },
                           [shared_done](const Error& reason) { (*shared_done)(std::unexpected(reason)); }});
}

Result<void> Runtime::run_script(std::string_view name, std::string_view source) {
  return call([&](Scope& scope) -> Result<void> {
    auto result = scope.run_script(name, source);
    if (!result) return std::unexpected(result.error());
    return {};
  });
}

Result<void> Runtime::evaluate_module(std::string_view specifier) {
  return impl_->wait_for_settlement(this, "evaluateModule", specifier, std::nullopt, kModuleStillPending);
}

Result<void> Runtime::await_script(std::string_view name, std::string_view source) {
  return impl_->wait_for_settlement(this, "awaitScript", name, source, kPromiseStillPending);
}

Result<std::string> Runtime::resolve_module(std::string_view specifier, std::string_view referrer) {
  return call([&](Scope& scope) -> Result<std::string> {
    RuntimeImpl* impl = impl_.get();
    v8::TryCatch try_catch(scope.isolate());
    v8::Local<v8::Value> url;
    if (!impl->call_api("resolveModule", {scope.string(specifier), scope.string(referrer)}).ToLocal(&url)) {
      return fail(impl->exception_text(try_catch, true));
    }
    return scope.to_utf8(url);
  });
}

Result<ModuleSource> Runtime::load_module(std::string_view url) {
  return call([&](Scope& scope) -> Result<ModuleSource> {
    RuntimeImpl* impl = impl_.get();
    v8::TryCatch try_catch(scope.isolate());
    v8::Local<v8::Value> loaded;
    if (!impl->call_api("loadModule", {scope.string(url)}).ToLocal(&loaded) || !loaded->IsObject()) {
      return fail(impl->exception_text(try_catch, true));
    }
    auto object = loaded.As<v8::Object>();
    ModuleSource out;
    v8::Local<v8::Value> kind, text;
    if (!object->Get(scope.context(), scope.string("kind")).ToLocal(&kind) ||
        !object->Get(scope.context(), scope.string("text")).ToLocal(&text)) {
      return fail(impl->exception_text(try_catch, true));
    }
    out.kind = scope.to_utf8(kind) == "json" ? ModuleSource::Kind::Json : ModuleSource::Kind::JavaScript;
    out.text = scope.to_utf8(text);
    return out;
  });
}

Result<void> Runtime::run_event_loop(std::optional<std::chrono::milliseconds> limit) {
  if (std::this_thread::get_id() == impl_->thread_id) {
    return fail("The script runtime cannot wait for itself: call it from another thread");
  }
  auto& mb = *impl_->mailbox;
  std::unique_lock lock(mb.mutex);
  auto ready = [&] { return !mb.errors.empty() || !mb.open || mb.halted || (mb.idle && mb.tasks.empty()); };
  if (limit) {
    if (!mb.changed.wait_for(lock, *limit, ready)) {
      return failf("The script runtime still had work after {} ms", limit->count());
    }
  } else {
    mb.changed.wait(lock, ready);
  }
  if (mb.halted) return fail(*mb.halted);
  if (!mb.errors.empty()) {
    std::string first = std::move(mb.errors.front());
    mb.errors.clear();
    return fail(std::move(first));
  }
  if (!mb.open) return fail(mb.halted.value_or("The script runtime has stopped"));
  return {};
}

}  // namespace zembrit::script
