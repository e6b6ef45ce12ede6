// Operations bound as V8 functions: synchronous results, the promises of asynchronous ones and
// their settlement.

#include "script/runtime_impl.h"

#include <fmt/format.h>

namespace zembrit::script {



// Only the first resolve or reject, from any thread, gets past the atomic exchange, and later
// calls return at once. The settlement itself is posted to the mailbox with the op id rather than
// the state, so the promise is touched only when that mailbox task runs.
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

// The entry is erased and the pending count lowered before the other checks, so an operation of a
// stopped call or of a terminating runtime still counts as ended. An id with no entry, such as one
// already dropped by op_callback, is ignored.
void RuntimeImpl::settle(uint64_t id, bool ok, const ValueFn& make, const OpError& error, Scope& scope) {
  auto it = resolvers.find(id);
  if (it == resolvers.end()) return;
  auto resolver = it->second.resolver.Get(isolate);
  const uint64_t call = it->second.call;
  resolvers.erase(it);
  pending_ended();
  auto ctx = context();
  if (isolate->IsExecutionTerminating()) return;
  // The code of a stopped call does not go on when its operation ends; the code that goes on is
  // the call's.
  if (call_stopped(call)) return;
  // Slot 0 of the shared calls buffer names the current call, and op_callback tags each new
  // operation with it. Setting it to this operation's call first makes operations started by the
  // code that goes on from here belong to the same call.
  std::atomic_ref<int32_t>(*static_cast<int32_t*>(calls->Data())).store(static_cast<int32_t>(call));
  if (!ok) {
    discard(resolver->Reject(ctx, make_error(isolate, error)));
    return;
  }
  v8::TryCatch try_catch(isolate);
  v8::Local<v8::Value> value;
  // A C++ exception from make becomes an Internal error rejection; a script exception thrown
  // inside make is caught by try_catch and becomes the rejection value.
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

// A sync op's value is returned or its error thrown. An async op gets a promise resolver,
// registered under a fresh id with the call in slot 0, and a Completion that settles it later
// through the mailbox.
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
  impl->resolvers.emplace(id, PendingOp{v8::Global<v8::Promise::Resolver>(impl->isolate, resolver),
                                        static_cast<uint64_t>(static_cast<uint32_t>(impl->call_slot(0)))});
  impl->pending_started();
  auto state = std::make_shared<Completion::State>();
  state->mailbox = impl->mailbox;
  state->id = id;
  auto result = guarded([&] { return async(args, Completion(state)); });
  if (!result) {
    // The op failed before returning. Marking the state settled makes a later resolve or reject
    // through any Completion it kept do nothing, and the entry and pending count are undone before
    // the error is thrown.
    state->settled = true;
    impl->resolvers.erase(id);
    impl->pending_ended();
    throw_unless_terminating(impl->isolate, make_error(impl->isolate, result.error()));
    return;
  }
  info.GetReturnValue().Set(resolver->GetPromise());
}

}  // namespace zembrit::script
