/*
 * Runs script hooks for print jobs on a script runtime that works on its own thread. A Worker owns
 * the runtime, a shared activity counter and a compiled hook-caller function; evaluate_module,
 * await_script and call_hook each hand one start function to settle_on, which waits for the
 * runtime to settle its result and resumes the coroutine on the coroutine's own executor.
 * create_worker builds the runtime with null-device standard streams, compiles the hook caller and
 * picks a default limit for document bytes passed as a list. load_handler evaluates the built-in
 * module, imports the user's index.ts into globalThis.handler and returns the names of its
 * function members. The free load_handler and call_hook take the worker's async mutex first, so
 * calls through them are serialized; fill_state and set_job_state put what scripts read into the
 * runtime's state store.
 */
#include "ops/worker.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "ops/log_target.h"
#include "ops/ops.h"
#include "platform/null_device.h"
#include "script/record_values.h"
#include "script/runtime.h"
#include "script/scope.h"
#include "types/url.h"

namespace zembrit::ops {

namespace asio = boost::asio;

namespace {

// Calls the hook `event` of globalThis.handler with `this` = the event name; no handler or no
// such hook is a quiet success. Compiled once per worker.
constexpr std::string_view kHookCaller = R"js((async function (event, job, extra) {
  const handler = globalThis.handler;
  if (!handler) return;
  const hook = handler[event];
  if (!hook) return;
  await hook.call(event, job, extra);
}))js";

// Passed to the runtime as the text to use when a settle finds no work left that could settle the
// pending promise.
constexpr std::string_view kHookStillPending =
    "The hook's promise is still pending but the script has no work left that could settle it";
constexpr std::string_view kModuleStillPending =
    "Module evaluation is still pending but there are no pending ops or dynamic imports. This "
    "situation is often caused by unresolved promises.";

using Start = std::function<Result<v8::Local<v8::Value>>(script::Scope&)>;

// One hand-off to the runtime's thread; resumes the awaiting coroutine on its own executor.
asio::awaitable<Result<>> settle_on(script::Runtime& runtime, Start start, script::Runtime::SettleStyle style,
                                    std::string_view when_idle) {
  // Captured before initiation so the completion can be posted back to this executor from the
  // runtime's thread.
  auto executor = co_await asio::this_coro::executor;
  auto initiate = [&runtime, start = std::move(start), style, when_idle, executor](auto handler) mutable {
        // Tracked outstanding work keeps the executor's io context from running out of work while
        // the runtime is busy, so its run loop does not return before the settle completes.
        auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        // The completion handler is held in a shared_ptr so the callback given to start_settle can
        // capture it by copy.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        runtime.start_settle(
            std::move(start),
            [shared, work](Result<> outcome) {
              // Posting instead of calling the handler directly makes the coroutine resume on its
              // own executor, not on the runtime's thread.
              asio::post(work, [shared, outcome = std::move(outcome)]() mutable { (*shared)(std::move(outcome)); });
            },
            style, when_idle);
  };
  // async_initiate with use_awaitable turns the callback-based start_settle into one awaitable
  // that completes with Result<>.
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(Result<>)>(std::move(initiate), asio::use_awaitable);
  co_return co_await std::move(op);
}

// Counts a running hook call or load for the job-creating operations.
class ActivityScope {
 public:
  // The count rises on construction and falls on destruction, so it covers the whole awaited call,
  // including early returns and failures.
  explicit ActivityScope(WorkerActivity& activity) : activity_(activity) { ++activity_.hook_calls; }
  ~ActivityScope() { --activity_.hook_calls; }
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

 private:
  WorkerActivity& activity_;
};

// A duration in the largest unit of s, ms, µs and ns that it reaches, with up to six decimals and
// no trailing zeros ("1.5ms", "820.3µs", "2.000417s", "75ns").
std::string duration_text(std::chrono::nanoseconds elapsed) {
  auto ns = static_cast<double>(elapsed.count());
  auto trimmed = [](double value, std::string_view unit) {
    // Six decimals, then trailing zeros and a bare point are removed: 2'000'000'000 ns gives
    // 2.000000, then 2., then 2s; 1'500'000 ns gives 1.500000, then 1.5ms.
    auto text = fmt::format("{:.6f}", value);
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text + std::string(unit);
  };
  if (ns >= 1e9) return trimmed(ns / 1e9, "s");
  if (ns >= 1e6) return trimmed(ns / 1e6, "ms");
  if (ns >= 1e3) return trimmed(ns / 1e3, "µs");
  // Below one microsecond the integer count is printed unchanged, so no decimals appear.
  return fmt::format("{}ns", elapsed.count());
}

// The job in its JSON form without the document's bytes, which go to the script as a list made
// directly (not as megabytes of JSON text).
PrintJob without_data(const PrintJob& job) {
  // A field-by-field copy in which only the document's data becomes nullopt; its url, path and
  // mime type stay.
  return PrintJob{job.id,
                  job.name,
                  job.printer_id,
                  job.printer_name,
                  job.preset_id,
                  job.preset_name,
                  job.status,
                  job.error,
                  Document{job.document.url, job.document.path, std::nullopt, job.document.mime_type},
                  job.pages,
                  job.via,
                  job.options,
                  job.cloud_job_id,
                  job.created_at,
                  job.updated_at,
                  job.new_record};
}

// A JSON string literal of `text` (for generated scripts).
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

// A v8::Eternal keeps the function for the isolate's lifetime without a handle scope, so every
// call_hook can fetch it with the isolate alone.
struct WorkerJs {
  v8::Eternal<v8::Function> hook_caller;
};

Worker::Worker(std::unique_ptr<script::Runtime> runtime, std::shared_ptr<WorkerActivity> activity,
               std::unique_ptr<WorkerJs> js, WorkerLimits limits)
    : runtime_(std::move(runtime)), activity_(std::move(activity)), js_(std::move(js)), limits_(limits) {}
Worker::Worker(Worker&&) noexcept = default;
Worker& Worker::operator=(Worker&&) noexcept = default;
Worker::~Worker() = default;

script::StateStore& Worker::state() { return runtime_->state(); }
std::optional<std::string> Worker::stopped() const { return runtime_->stop_reason(); }
const std::string& Worker::main_module() const { return runtime_->main_module(); }

asio::awaitable<Result<>> Worker::evaluate_module(std::string specifier) {
  // Each entry point records the awaiting coroutine's executor in the shared activity before it is
  // counted as running.
  activity_->set_executor(co_await asio::this_coro::executor);
  ActivityScope active(*activity_);
  Start start = [specifier = std::move(specifier)](script::Scope& scope) {
    return scope.call_api("evaluateModule", {scope.string(specifier)}, true);
  };
  // (g++ 12 destroys temporaries of a co_await expression twice: the operation is a local.)
  auto op = settle_on(*runtime_, std::move(start), script::Runtime::SettleStyle::Loader, kModuleStillPending);
  co_return co_await std::move(op);
}

asio::awaitable<Result<>> Worker::await_script(std::string source) {
  activity_->set_executor(co_await asio::this_coro::executor);
  ActivityScope active(*activity_);
  Start start = [source = std::move(source)](script::Scope& scope) { return scope.run_script("[native]", source); };
  // Uncaught style with the runtime's own pending text; load_handler uses it for the generated
  // script that imports the user module.
  auto op = settle_on(*runtime_, std::move(start), script::Runtime::SettleStyle::Uncaught, script::Runtime::kPromisePending);
  co_return co_await std::move(op);
}

asio::awaitable<Result<>> Worker::call_hook(const PrintJob& job, std::string_view event, std::optional<std::string> extra) {
  activity_->set_executor(co_await asio::this_coro::executor);
  ActivityScope active(*activity_);
  // The JSON text leaves out the document bytes; they are added to the parsed object below as a
  // list.
  std::string json = without_data(job).to_json_text();
  // The bytes as a list when the script heap can hold them; else the job goes without `data`.
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  bool left_out = false;
  if (const auto& bytes = job.document.data) {
    // An unset limit counts as 0 bytes, which leaves out every non-empty document; create_worker
    // fills the limit from the heap size when none is given.
    if (bytes->size() <= limits_.hook_data_limit.value_or(0)) {
      // The bytes are copied into a shared vector so the start function owns them and does not
      // refer to the caller's job once it runs on the runtime's thread.
      data = std::make_shared<const std::vector<std::uint8_t>>(*bytes);
    } else {
      left_out = true;
      // Warns once per run of the same job: job 7 twice warns once, then job 8 warns, and job 7
      // again warns again, since only the last job id is kept.
      if (data_left_out_for_ != job.id) {
        data_left_out_for_ = job.id;
        log::warn(kExecutorTarget,
                  "The document of print job {} has {} bytes, more than the {} bytes that the script heap can hold "
                  "as a list: the hooks get the job without its data",
                  job.id, bytes->size(), limits_.hook_data_limit.value_or(0));
      }
    }
  }
  WorkerJs* js = js_.get();
  Start start =
      [js, json = std::move(json), data = std::move(data), left_out, event = std::string(event), extra = std::move(extra)](
          script::Scope& scope) -> Result<v8::Local<v8::Value>> {
        auto* isolate = scope.isolate();
        auto context = scope.context();
        // Catches exceptions from parsing, setting or deleting `data` and the call itself, so
        // their text becomes the failure message.
        v8::TryCatch try_catch(isolate);
        v8::Local<v8::Value> job_value;
        if (!v8::JSON::Parse(context, scope.string(json)).ToLocal(&job_value)) {
          return fail("Failed to serialize print job");
        }
        // With bytes present `data` is set to the list; with bytes left out the key is deleted, so
        // the hook sees the job without it.
        if (data || left_out) {
          v8::Local<v8::Value> document;
          if (!job_value.As<v8::Object>()->Get(context, scope.string("document")).ToLocal(&document) ||
              !document->IsObject()) {
            return fail("Failed to serialize print job");
          }
          auto key = scope.string("data");
          bool done = data ? document.As<v8::Object>()
                                 ->Set(context, key, script::byte_list(isolate, data->data(), data->size()))
                                 .FromMaybe(false)
                           : document.As<v8::Object>()->Delete(context, key).FromMaybe(false);
          if (!done) return fail(scope.exception_text(try_catch));
        }
        // Matches kHookCaller's parameters: the event name, the parsed job and `extra` as a string
        // or null.
        v8::Local<v8::Value> argv[] = {scope.string(event), job_value,
                                       extra ? v8::Local<v8::Value>(scope.string(*extra)) : v8::Local<v8::Value>(v8::Null(isolate))};
        v8::Local<v8::Value> promise;
        // The caller is an async function, so its value is a promise that the Hook settle style
        // then waits on.
        if (!js->hook_caller.Get(isolate)->Call(context, v8::Undefined(isolate), 3, argv).ToLocal(&promise)) {
          return fail(scope.exception_text(try_catch));
        }
        return promise;
      };
  auto op = settle_on(*runtime_, std::move(start), script::Runtime::SettleStyle::Hook, kHookStillPending);
  co_return co_await std::move(op);
}

// Puts the dependencies, an empty CurrentPrintOptions and the documents and jobs members into the
// worker's state store, where get<T> later looks them up by type.
void fill_state(Worker& worker, const ScriptDeps& deps) {
  auto& state = worker.state();
  state.put(std::make_shared<const ScriptDeps>(deps));
  state.put(std::make_shared<CurrentPrintOptions>());
  state.put(deps.documents);
  state.put(deps.jobs);
}

// Replaces the dependencies and puts a fresh CurrentPrintOptions holding `options`, instead of
// changing the object already stored.
void set_job_state(Worker& worker, std::shared_ptr<const ScriptDeps> deps, const PrintOptions& options) {
  worker.state().put(std::move(deps));
  auto current = std::make_shared<CurrentPrintOptions>();
  current->options = options;
  worker.state().put(std::move(current));
}

std::shared_ptr<const ScriptDeps> engine_deps(Worker& worker) {
  return worker.state().get<std::shared_ptr<const ScriptDeps>>().value_or(nullptr);
}

// A missing entry or a null pointer gives default PrintOptions; otherwise the options are copied
// while the object's mutex is held.
PrintOptions current_print_options(Worker& worker) {
  auto current = worker.state().get<std::shared_ptr<CurrentPrintOptions>>();
  if (!current || !*current) return PrintOptions{};
  std::lock_guard lock((*current)->mutex);
  return (*current)->options;
}

}  // namespace zembrit::ops

namespace zembrit::windows_fix {

// The open's error is dropped; callers only see whether a descriptor was obtained.
std::optional<platform::UniqueFd> open_nul_handle() {
  auto opened = platform::open_null_device(O_RDWR);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

}  // namespace zembrit::windows_fix

namespace zembrit::reactor {

namespace asio = boost::asio;

namespace {

// A close-on-exec duplicate of `fd`, or -1.
int duplicate(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// The worker's standard streams: the null device opened once for reading and writing, two
// duplicates of it for input and output, the descriptor itself for errors. All close-on-exec.
std::array<int, 3> null_stdio() {
  log::debug(ops::kReactorTarget, "Windows: Creating custom stdio pipes for NUL device");
  int nul = -1;
  if (auto opened = platform::open_null_device(O_RDWR)) {
    log::debug(ops::kReactorTarget, "Windows: Successfully opened NUL device for stdio");
    nul = opened->release();
  } else {
    log::error(ops::kReactorTarget, "Windows: Failed to open NUL device: {}", opened.error().message);
    // A second attempt when the first open fails; if it fails too, nul stays -1.
    if (auto fallback = windows_fix::open_nul_handle()) nul = fallback->release();
  }
  // Duplicating fails when nul is -1; input then gets its own read-only open, and output below a
  // write-only one.
  int in = duplicate(nul);
  if (in < 0) {
    log::error(ops::kReactorTarget, "Windows: Failed to clone NUL file for stdin: {}", std::strerror(errno));
    if (auto fresh = platform::open_null_device(O_RDONLY)) in = fresh->release();
  }
  int out = duplicate(nul);
  if (out < 0) {
    log::error(ops::kReactorTarget, "Windows: Failed to clone NUL file for stdout: {}", std::strerror(errno));
    if (auto fresh = platform::open_null_device(O_WRONLY)) out = fresh->release();
  }
  log::debug(ops::kReactorTarget, "Custom stdio for the script worker created");
  // A stream that could not be opened at all is opened by the runtime itself.
  return {in, out, nul};
}

}  // namespace

Result<ops::SharedWorker> create_worker(std::string main_module, ops::WorkerLimits limits) {
  // The same activity goes to the worker and to the zembrit extension, so the extension's
  // operations see the hook-call count.
  auto activity = std::make_shared<ops::WorkerActivity>();
  script::RuntimeOptions options;
  options.main_module = std::move(main_module);
  options.stdio = null_stdio();
  options.busy_limit = limits.busy_limit;
  options.stuck_limit = limits.stuck_limit;
  options.settle_limit = limits.settle_limit;
  options.extensions.push_back(ops::zembrit_extension(activity));
  auto runtime = ZEMBRIT_TRY(script::Runtime::create(std::move(options)));
  auto js = std::make_unique<ops::WorkerJs>();
  // The hook caller is compiled once on the runtime's thread; a value that is not a function fails
  // the whole creation.
  ZEMBRIT_TRY(runtime->call([&](script::Scope& scope) -> Result<> {
    const auto value = ZEMBRIT_TRY(scope.run_script("[native]", ops::kHookCaller));
    if (!value->IsFunction()) return fail("The hook caller is not a function");
    js->hook_caller.Set(scope.isolate(), value.As<v8::Function>());
    if (!limits.hook_data_limit) {
      v8::HeapStatistics heap;
      scope.isolate()->GetHeapStatistics(&heap);
      // Default: one thirty-second of the V8 heap size limit, e.g. a 2048 MiB limit allows 64 MiB
      // documents as a list.
      limits.hook_data_limit = heap.heap_size_limit() / 32;
    }
    return {};
  }));
  return std::make_shared<async::Mutex<ops::Worker>>(std::move(runtime), std::move(activity), std::move(js), limits);
}

}  // namespace zembrit::reactor

namespace zembrit::ops {

asio::awaitable<Result<std::set<std::string>>> Worker::load_handler(std::string root_url) {
  std::set<std::string> capabilities;
  Worker& worker = *this;
  auto begin = std::chrono::steady_clock::now();
  std::string user_url = root_url + "index.ts";
  auto parsed = url::Url::parse(user_url);
  if (!parsed) co_return fail("Invalid file path");
  auto path = url::to_file_path(*parsed);
  if (!path) co_return fail("Invalid file path");
  std::error_code ec;
  auto status = std::filesystem::status(*path, ec);
  // A missing index.ts is not an error: loading returns an empty capability set.
  if (ec || !std::filesystem::exists(status)) {
    log::debug(kExecutorTarget, "User script `{}' skipped due to not found.", parsed->as_str());
    co_return capabilities;
  }
  // The built-in hook module's own failure does not stop loading.
  auto builtin = worker.evaluate_module("builtin:builtin.ts");
  (void)co_await std::move(builtin);

  // The URL goes into the script as a JSON string literal, so no character of the folder's name
  // can end the string.
  auto import = worker.await_script(fmt::format(
      "(async () => {{ const module = await import({}); globalThis.handler = module.default; }})()",
      json_string(parsed->as_str())));
  // A failed import is only logged; the probe below still runs and lists whatever
  // globalThis.handler holds, which is nothing if no import ever succeeded.
  auto imported = co_await std::move(import);
  if (!imported) {
    log::error(kExecutorTarget, "Failed to import user script `{}': {}", parsed->as_str(), imported.error().message);
  } else {
    log::debug(kExecutorTarget, "{} User script `{}' loaded, elapsed: {}", "\u2713", parsed->as_str(),
               duration_text(std::chrono::steady_clock::now() - begin));
  }

  auto probe = std::chrono::steady_clock::now();
  // Object.keys gives the handler's own enumerable names; members that are not functions are
  // filtered out.
  auto names = worker.runtime().call([](script::Scope& scope) -> Result<std::vector<std::string>> {
    const auto value = ZEMBRIT_TRY(scope.run_script(
        "[native]",
        "(() => { const handler = globalThis.handler || {}; "
        "return Object.keys(handler).filter((name) => typeof handler[name] === 'function'); })()"));
    return scope.string_list(value);
  });
  log::debug(kExecutorTarget, "Capabilities determined, elapsed: {}",
             duration_text(std::chrono::steady_clock::now() - probe));
  if (!names) co_return std::unexpected(names.error());
  capabilities.insert(names->begin(), names->end());
  std::string listed;
  // The set yields the names sorted, joined as quoted comma-separated items, e.g. Capabilities:
  // {"finish", "prepare"}.
  for (const auto& name : capabilities) listed += fmt::format("{}\"{}\"", listed.empty() ? "" : ", ", name);
  log::debug(kExecutorTarget, "Capabilities: {{{}}}", listed);
  co_return capabilities;
}

asio::awaitable<Result<std::set<std::string>>> load_handler(const SharedWorker& worker, std::string root_url) {
  // The worker's async mutex stays held until the load completes, so no hook call through
  // call_hook overlaps it.
  auto guard = co_await worker->lock();
  auto op = guard->load_handler(std::move(root_url));
  co_return co_await std::move(op);
}

asio::awaitable<Result<>> call_hook(const PrintJob& job, const SharedWorker& worker, std::string_view event,
                                    std::optional<std::string> extra) {
  // Holding the guard for the whole hook keeps a second job's hook from starting while this one is
  // still settling.
  auto guard = co_await worker->lock();
  auto op = guard->call_hook(job, event, std::move(extra));
  co_return co_await std::move(op);
}

}  // namespace zembrit::ops
