// The native functions that bootstrap.js receives as `host`.

#include "script/runtime_impl.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "js/sources.h"
#include "log/log.h"
#include "script/v8_text.h"

namespace zembrit::script {

namespace {

// Each host function's data is an External over this RuntimeImpl, set up in host_object.
RuntimeImpl* impl_of(const v8::FunctionCallbackInfo<v8::Value>& info) {
  return static_cast<RuntimeImpl*>(info.Data().As<v8::External>()->Value());
}

void host_log(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* impl = impl_of(info);
  // A missing or non-numeric level counts as 1, and any level is clamped to 0..4, e.g. 7 logs at 4
  // and -2 at 0; a disabled level returns before the message is converted.
  int level = info[0]->Int32Value(impl->context()).FromMaybe(1);
  auto lvl = static_cast<log::Level>(std::clamp(level, 0, 4));
  if (!log::enabled(lvl, kLoaderTarget)) return;
  log::write(lvl, kLoaderTarget, "{}", utf8(impl->isolate, info[1]));
}

void host_report_error(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* impl = impl_of(info);
  std::string text = utf8(impl->isolate, info[0]);
  // A missing call number becomes 0; the error is charged to that call before the mailbox gets it.
  const auto call = static_cast<uint64_t>(info[1]->NumberValue(impl->context()).FromMaybe(0));
  log::debug(kTarget, "Uncaught error in the script runtime: {}", text);
  impl->charge_error(call, text);
  impl->mailbox->report_error(std::move(text));
}

void host_source(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* impl = impl_of(info);
  auto text = js::source(utf8(impl->isolate, info[0]));
  // An unknown name leaves the return value unset, so the script gets undefined.
  if (text) info.GetReturnValue().Set(impl->str(*text));
}

// The code cache of an embedded script as a fresh Uint8Array (the stored bytes stay read-only),
// or undefined.
void host_code_cache(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* impl = impl_of(info);
  std::string name = utf8(impl->isolate, info[0]);
  std::optional<std::string_view> bytes;
  // When options.code_caches is given it is the only source: a name absent from it gets undefined
  // even if an embedded cache exists.
  if (impl->options.code_caches) {
    auto it = impl->options.code_caches->find(name);
    if (it != impl->options.code_caches->end()) bytes = it->second;
  } else {
    bytes = js::code_cache(name);
  }
  if (!bytes) return;
  auto buffer = v8::ArrayBuffer::New(impl->isolate, bytes->size());
  // A zero-length cache still yields an empty Uint8Array; only the copy is skipped.
  if (!bytes->empty()) std::memcpy(buffer->Data(), bytes->data(), bytes->size());
  info.GetReturnValue().Set(v8::Uint8Array::New(buffer, 0, bytes->size()));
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
  // Given memory modules are the only source; without them only the two embedded names are served,
  // and any other name gets undefined.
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
  // take_waiter removes the entry, so a second settlement with the same id finds no done and is
  // ignored.
  auto waiter = impl->take_waiter(id);
  if (!waiter.done) return;  // failed already (settle limit, stopped busy code)
  // info[1] being true means success; otherwise info[2] is the failure text. A success still fails
  // when an uncaught error was recorded for the waiter.
  if (!info[1]->IsTrue()) {
    waiter.done(fail(utf8(impl->isolate, info[2])));
    return;
  }
  if (waiter.uncaught) {
    waiter.done(fail(std::move(*waiter.uncaught)));
    return;
  }
  waiter.done({});
}

}  // namespace

// Every host function shares one External over this. stops holds one int32 and calls holds
// kStoppedCallSlots + 2; both are zeroed shared buffers that script code sees as Int32Arrays while
// the runtime reads their backing stores, and run_task resets slot 0 of calls.
v8::Local<v8::Object> RuntimeImpl::host_object() {
  auto ctx = context();
  auto host = v8::Object::New(isolate);
  auto data = v8::External::New(isolate, this);
  auto add = [&](const char* name, v8::FunctionCallback fn) {
    auto f = v8::Function::New(ctx, fn, data).ToLocalChecked();
    discard(host->Set(ctx, str(name), f));
  };
  add("log", host_log);
  add("reportError", host_report_error);
  add("source", host_source);
  add("codeCache", host_code_cache);
  add("memoryModule", host_memory_module);
  add("cwd", host_cwd);
  add("settled", host_settled);
  discard(host->Set(ctx, str("mainModule"), str(options.main_module)));
  auto stdio = v8::Array::New(isolate, 3);
  for (uint32_t i = 0; i < 3; ++i) discard(stdio->Set(ctx, i, v8::Integer::New(isolate, options.stdio[i])));
  discard(host->Set(ctx, str("stdio"), stdio));
  stops = v8::SharedArrayBuffer::NewBackingStore(isolate, sizeof(int32_t));
  std::memset(stops->Data(), 0, sizeof(int32_t));
  discard(host->Set(ctx, str("stops"), v8::Int32Array::New(v8::SharedArrayBuffer::New(isolate, stops), 0, 1)));
  constexpr std::size_t kCallSlots = kStoppedCallSlots + 2;
  calls = v8::SharedArrayBuffer::NewBackingStore(isolate, kCallSlots * sizeof(int32_t));
  std::memset(calls->Data(), 0, kCallSlots * sizeof(int32_t));
  discard(host->Set(ctx, str("calls"), v8::Int32Array::New(v8::SharedArrayBuffer::New(isolate, calls), 0, kCallSlots)));


  // Every extension's operations, by name, in registration order.
  auto ops = v8::Object::New(isolate, v8::Null(isolate), nullptr, nullptr, 0);
  // The ops object has no prototype, so no inherited property clashes with an operation's name; a
  // duplicate name keeps the last registered function.
  for (auto& extension : options.extensions) {
    for (auto& op : extension.ops) {
      // Each function's External points at its OpEntry, which op_entries keeps alive; the
      // unique_ptr keeps that address fixed as the vector grows.
      auto entry = std::make_unique<OpEntry>(OpEntry{this, op});
      auto fn = v8::Function::New(ctx, op_callback, v8::External::New(isolate, entry.get())).ToLocalChecked();
      fn->SetName(str(op.name));
      discard(ops->Set(ctx, str(op.name), fn));
      op_entries.push_back(std::move(entry));
    }
  }
  discard(host->Set(ctx, str("ops"), ops));
  return host;
}

}  // namespace zembrit::script
