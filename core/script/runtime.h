#pragma once
// The embedded script runtime: one Node.js environment (V8 underneath) on a thread of its own with
// its own event loop, with native operations registered by name, a typed state store the
// operations read, classic scripts, ES modules through our module loader (core/js/loader.js:
// "builtin:" memory modules, "npm:" packages, local files, TypeScript/JSX transpiled) and uncaught
// errors reported as the error of the next event loop run.
//
//   script::Extension ext{"zembrit", {script::Op::sync("op_hello", hello)}, {{"ext:zembrit/a.js", text}}};
//   auto runtime = script::Runtime::create({.main_module = "file:///scripts/", .extensions = {ext}});
//   (*runtime)->evaluate_module("builtin:builtin.ts");
//   (*runtime)->run_script("[native]", "globalThis.handler?.created?.()");
//   (*runtime)->run_event_loop();
//
// The event loop runs on the runtime's thread whenever it has work (timers fire between calls);
// run_event_loop() waits until it has none. Every method may be called from any thread except
// the runtime's own (operations run there) and waits for its result; destroy the Runtime only
// when no call is in progress. Scripts' standard streams are the null device; Node's built-ins
// are reachable through process.getBuiltinModule(). process.exit() and running out of memory
// stop the runtime (later calls fail with the reason), never the host process; so does a script
// that blocks the runtime's thread in a call that cannot be stopped.
//
// This header needs only V8's forward declarations; code that handles V8 values on the runtime
// thread includes "script/scope.h". Outside core/script and core/ops, use ops/worker.h.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <v8-forward.h>

#include "base/error.h"
#include "script/extension.h"
#include "script/state_store.h"

namespace zembrit::script {

struct RuntimeImpl;
class Scope;

// What the module loader serves for one module URL.
struct ModuleSource {
  enum class Kind { JavaScript, Json };
  Kind kind = Kind::JavaScript;
  std::string text;  // TypeScript and JSX already transpiled
};

struct RuntimeOptions {
  // URL of the main module; evaluate_module() resolves relative specifiers against it and
  // import.meta.main is true for it. Empty: the current directory as a file URL ending in "/".
  std::string main_module;
  std::vector<Extension> extensions;
  // Standard input, output and error of scripts: descriptors that the runtime takes over and
  // closes when it ends. -1: the runtime opens the null device for that stream.
  std::array<int, 3> stdio{-1, -1, -1};
  // Script code that keeps the runtime's thread this long from its event loop (computing, or
  // blocked in a call such as Atomics.wait) is stopped; every call that was waiting for a promise
  // when the stop began fails (later calls are left alone). A thread blocked in a system call is
  // brought back by ending the processes it started (child_process.execSync) and interrupting
  // the call. Zero: no limit.
  std::chrono::milliseconds busy_limit{30'000};
  // When the stopped code has not returned after this much longer (a system call that neither
  // stopping nor the interruption ends), the runtime gives up its thread: it counts as stopped
  // and every call fails; the thread ends on its own if it ever comes back. While
  // four such threads of any runtime remain, create() fails.
  std::chrono::milliseconds stuck_limit{5'000};
  // A promise that start_settle() (or await_script/evaluate_module) waits for fails when it has
  // not settled by then. Zero: no limit. Watched from another thread: the limit holds even when
  // the runtime's thread is stuck.
  std::chrono::milliseconds settle_limit{600'000};
  // The "builtin:" memory modules by name. Nothing: "builtin.ts" and "vorediv.js" of core/js.
  std::optional<std::map<std::string, std::string>> memory_modules;
  // V8 code caches of the embedded scripts by name ("sucrase.js"). Nothing: the ones made at
  // build time. A cache that V8 rejects only costs the compile from source.
  std::optional<std::map<std::string, std::string>> code_caches;
};

// Node's once-per-process set-up; Runtime::create() does it with no extra flags when it has not
// been done. `v8_flags` (such as "--max-old-space-size=64") only count on the first call.
Result<void> initialize_process(const std::vector<std::string>& v8_flags = {});

class Runtime {
 public:
  // Starts the runtime thread, bootstraps Node and runs the extensions' scripts in order.
  static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  StateStore& state();
  const std::string& main_module() const;

  // Runs a classic script under `name` (for example "[native]"); its value is dropped. An
  // exception it throws is the error.
  Result<void> run_script(std::string_view name, std::string_view source);

  // Runs a classic script and, when its value is a promise, waits until that promise settles
  // (not for the rest of the event loop); a rejection is the error ("Uncaught (in promise) ...").
  Result<void> await_script(std::string_view name, std::string_view source);

  // Resolves `specifier` against the main module, loads, links and evaluates the module graph
  // and waits until the evaluation (top-level await included) has finished.
  Result<void> evaluate_module(std::string_view specifier);

  // The module loader's two steps: the module URL of `specifier` imported from `referrer`, and
  // the source of a module URL. Failures carry the loader's texts ("Unsupported URL scheme: ...").
  Result<std::string> resolve_module(std::string_view specifier, std::string_view referrer);
  Result<ModuleSource> load_module(std::string_view url);

  // Waits until the event loop has no work left (timers, I/O, pending operations), or an uncaught
  // exception or unhandled rejection has happened since the last run, which is then the error.
  // `limit` bounds the wait.
  Result<void> run_event_loop(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // One hand-off, without waiting: runs `start` on the runtime thread; once the value it returns
  // (a promise, or any other value at once) has settled, `done` runs there with the outcome (a
  // rejection's text in `style`). `done` runs on the calling thread instead when the runtime has
  // stopped. When the event loop runs out of work before the promise settles, the outcome is the
  // error `when_idle` (a text that lives forever). With Hook, the outcome is taken one turn of the
  // event loop after the promise has settled, and an uncaught exception or unhandled rejection
  // reported since the start is the error (the rejection's text as with Uncaught).
  enum class SettleStyle { Uncaught, Loader, Hook };
  void start_settle(std::function<Result<v8::Local<v8::Value>>(Scope&)> start, std::function<void(Result<void>)> done,
                    SettleStyle style = SettleStyle::Uncaught, std::string_view when_idle = kPromisePending);
  static constexpr std::string_view kPromisePending =
      "Promise resolution is still pending but the event loop has already resolved.";

  // Runs `fn(Scope&)` on the runtime thread and returns its result, a Result<T>. A C++ exception
  // thrown by `fn` becomes the error "Internal error: ...".
  template <class F>
  auto call(F&& fn) -> std::invoke_result_t<F&, Scope&>;

  // True once process.exit(), running out of memory, a thread that never came back or a failed
  // start has stopped the runtime.
  bool stopped() const;
  // Why the runtime stopped; nothing while it runs.
  std::optional<std::string> stop_reason() const;

 private:
  explicit Runtime(std::shared_ptr<RuntimeImpl> impl) : impl_(std::move(impl)) {}
  Result<void> post_and_wait(std::function<void(Scope&)> task);
  std::shared_ptr<RuntimeImpl> impl_;
};

template <class F>
auto Runtime::call(F&& fn) -> std::invoke_result_t<F&, Scope&> {
  std::optional<std::invoke_result_t<F&, Scope&>> out;
  auto posted = post_and_wait([&](Scope& scope) { out.emplace(fn(scope)); });
  if (!posted || !out) return std::unexpected(posted ? Error("Internal error") : posted.error());
  return std::move(*out);
}

}  // namespace zembrit::script
