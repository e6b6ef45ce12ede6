// The Runtime handle: calls from other threads into the runtime thread.

#include "script/runtime_impl.h"

#include <fmt/format.h>

#include "base/given_up_threads.h"
#include "log/log.h"

namespace zembrit::script {

// Blocks the calling thread until the promise made by the named API call settles or fails. The
// start step runs on the runtime thread. The done step fulfils the promise that future.get() waits
// on, either after settlement or through the task's reject path once the runtime has stopped. With
// a second argument the call uses Uncaught style, and without one it uses Loader style.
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
        // An empty result means the API threw synchronously. start_settle then takes back the
        // waiter it registered and finishes it with this text.
        if (!result.ToLocal(&value)) return fail(exception_text(try_catch, !b));
        return value;
      },
      [done](Result<void> outcome) { done->set_value(std::move(outcome)); },
      second ? SettleStyle::Uncaught : SettleStyle::Loader, when_idle);
  return future.get();
}

// Registers the completion callback under an id that await_value passes on to awaitValue. Ids
// count up from next_id, so every entry in evaluations has its own id.
uint64_t RuntimeImpl::add_waiter(std::function<void(Result<void>)> done, SettleStyle style, std::string_view when_idle) {
  uint64_t id = next_id++;
  Waiter waiter;
  waiter.done = std::move(done);
  waiter.when_idle = when_idle;
  // A settle_limit of zero leaves the deadline unset, which is how "no limit" is kept.
  if (options.settle_limit.count() > 0) waiter.deadline = std::chrono::steady_clock::now() + options.settle_limit;
  waiter.catch_uncaught = style == SettleStyle::Hook;
  // Only the map insert happens under waiters_mutex. The counter is bumped before it, on the
  // runtime thread, where start_settle's task calls this.
  std::lock_guard lock(waiters_mutex);
  evaluations.emplace(id, std::move(waiter));
  return id;
}

void RuntimeImpl::await_value(uint64_t id, v8::Local<v8::Value> value, SettleStyle style) {
  v8::TryCatch try_catch(isolate);
  // The id travels to the script side as a double, which is exact for ids up to 2^53.
  auto number = v8::Number::New(isolate, static_cast<double>(id));
  auto result = call_api("awaitValue", {value, number, v8::Boolean::New(isolate, style == SettleStyle::Loader),
                                        v8::Boolean::New(isolate, style == SettleStyle::Hook)});
  // If awaitValue throws, the waiter is removed and finished here with the exception text, so its
  // done step still runs once. On success the waiter stays registered under the id.
  if (result.IsEmpty()) {
    auto taken = take_waiter(id);
    if (taken.done) taken.done(fail(exception_text(try_catch)));
  }
}

// --- Runtime ---------------------------------------------------------------------------------

Result<std::unique_ptr<Runtime>> Runtime::create(RuntimeOptions options) {
  auto& process = process_init({});
  if (!process.error.empty()) return fail(process.error);
  // No new runtime starts while the number of threads given up by earlier runtimes has reached
  // kMaxAbandonedRuntimeThreads.
  if (const int blocked = given_up_threads::blocked(); blocked >= kMaxAbandonedRuntimeThreads) {
    return failf("The script runtime cannot start: {} earlier script runtimes are still blocked by scripts that "
                 "did not return when they were stopped",
                 blocked);
  }
  // An empty main module falls back to the current directory's URL, so relative specifiers always
  // have a base.
  if (options.main_module.empty()) options.main_module = current_dir_url();
  auto impl = std::make_shared<RuntimeImpl>(std::move(options));
  impl->platform = process.init->platform();
  auto started = std::make_shared<std::promise<Result<void>>>();
  auto ready = started->get_future();
  // The thread shares the state: a thread that the Runtime has given up keeps it until it ends.
  impl->thread = std::thread([impl, started] { impl->thread_main(started); });
  // Waits until thread_main reports whether bootstrapping succeeded. On failure the thread is
  // joined before the error is returned, so the failed create leaves no thread running.
  auto result = ready.get();
  if (!result) {
    impl->thread.join();
    return std::unexpected(result.error());
  }
  log::debug(kTarget, "Script runtime started (main module {})", impl->options.main_module);
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

// Stopping happens in two steps. First the mailbox is marked as stopping and woken: through the uv
// async handle for the event loop, and through the condition variable for anything waiting on it.
// Then a script that is still running is ended with node::Stop. Only after both steps is the
// thread joined, or detached if it has been given up, because a given-up thread may never return.
// The shared RuntimeImpl keeps the state alive for that thread.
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
  if (!impl_->thread.joinable()) return;
  if (impl_->abandoned) {
    impl_->thread.detach();
  } else {
    impl_->thread.join();
  }
}

StateStore& Runtime::state() { return impl_->state; }
const std::string& Runtime::main_module() const { return impl_->options.main_module; }

bool Runtime::stopped() const { return stop_reason().has_value(); }

std::optional<std::string> Runtime::stop_reason() const {
  std::lock_guard lock(impl_->mailbox->mutex);
  // A halt reason takes precedence. A closed mailbox without one gives a generic reason, so
  // stopped() is true in both cases.
  if (impl_->mailbox->halted) return impl_->mailbox->halted;
  if (!impl_->mailbox->open) return std::string("The script runtime has stopped");
  return std::nullopt;
}

Result<void> Runtime::post_and_wait(std::function<void(Scope&)> task) {
  // Refused on the runtime's own thread, because future.get() would then wait for a task that only
  // this thread can run.
  if (std::this_thread::get_id() == impl_->thread_id) {
    return fail("The script runtime cannot wait for itself: call it from another thread");
  }
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto future = done->get_future();
  // The Task carries two callbacks, and each sets the promise exactly once. The first runs the
  // work and turns a thrown exception into an error. The second receives the reason when the task
  // is rejected.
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

// Unlike post_and_wait, this returns at once and the outcome reaches `done` later. The callback
// sits in a shared_ptr because both the run path, which copies it into the waiter, and the reject
// path need it.
void Runtime::start_settle(std::function<Result<v8::Local<v8::Value>>(Scope&)> start,
                           std::function<void(Result<void>)> done, SettleStyle style, std::string_view when_idle) {
  auto shared_done = std::make_shared<std::function<void(Result<void>)>>(std::move(done));
  // A raw pointer is enough here: the task runs on the runtime thread, whose own lambda holds a
  // shared_ptr to the impl.
  RuntimeImpl* impl = impl_.get();
  impl->mailbox->post(Task{[impl, start = std::move(start), shared_done, style, when_idle](Scope& scope) {
                             // Waiting starts before the script runs: code that blocks at once
                             // is bounded too.
                             const uint64_t id = impl->add_waiter(*shared_done, style, when_idle);
                             {
                               // What the call's code schedules belongs to it (bootstrap.js).
                               v8::TryCatch ignored(impl->isolate);
                               (void)impl->call_api("enterCall", {v8::Number::New(impl->isolate, static_cast<double>(id))});
                             }
                             Result<v8::Local<v8::Value>> value;
                             try {
                               value = start(scope);
                             } catch (const std::exception& e) {
                               value = failf("Internal error: {}", e.what());
                             } catch (...) {
                               value = fail("Internal error");
                             }
                             // If start fails before any promise exists, the waiter registered
                             // above is taken back and finished with the error, so `done` does not
                             // wait for a deadline.
                             if (!value) {
                               auto waiter = impl->take_waiter(id);
                               if (waiter.done) waiter.done(std::unexpected(value.error()));
                               return;
                             }
                             // A successful start passes the value to awaitValue under the same
                             // id, which ties the later outcome to the waiter registered above.
                             impl->await_value(id, *value, style);
                           },
                           [shared_done](const Error& reason) { (*shared_done)(std::unexpected(reason)); }});
}

Result<void> Runtime::run_script(std::string_view name, std::string_view source) {
  return call([&](Scope& scope) -> Result<void> {
    ZEMBRIT_TRY(scope.run_script(name, source));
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
    // A result that is not an object also counts as a failure and is reported through the same
    // exception text.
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
    // Any kind other than "json" is treated as JavaScript.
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
  // The wait ends when any of these is true: an error has been queued since the last run, the
  // mailbox is closed, the runtime has halted, or the loop is idle with no tasks queued. An idle
  // loop alone is not enough while tasks are still waiting to run.
  auto ready = [&] { return !mb.errors.empty() || !mb.open || mb.halted || (mb.idle && mb.tasks.empty()); };
  if (limit) {
    // A timeout returns before the error queue is touched, so the next run reports any queued
    // errors.
    if (!mb.changed.wait_for(lock, *limit, ready)) {
      return failf("The script runtime still had work after {} ms", limit->count());
    }
  } else {
    mb.changed.wait(lock, ready);
  }
  // A halt outranks queued errors. Otherwise only the first error is reported and the rest are
  // cleared, so each run starts with an empty queue.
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
