#pragma once
// The runtime thread's side of a call (V8 values): Scope, and the arguments of one operation.
// Only code that runs on the runtime thread (operations, posted tasks) uses these.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <v8.h>

#include "base/error.h"
#include "script/extension.h"
#include "script/state_store.h"

namespace zembrit::script {

struct RuntimeImpl;

// The runtime thread's view of the runtime inside a call: isolate, context, state. Only valid
// during the call that received it.
class Scope {
 public:
  v8::Isolate* isolate() const;
  v8::Local<v8::Context> context() const;
  StateStore& state() const;

  // Runs a classic script under `name`; its completion value, or the text of the exception it
  // threw ("Uncaught Error: ...").
  Result<v8::Local<v8::Value>> run_script(std::string_view name, std::string_view source);

  // Calls a function of the runtime's own start-up API ("evaluateModule", "awaitScript", ...);
  // an exception it throws is the error (a loader error's own message with `loader_style`).
  Result<v8::Local<v8::Value>> call_api(const char* name, std::initializer_list<v8::Local<v8::Value>> args,
                                        bool loader_style = false);
  // The text of a caught exception ("Uncaught Error: ..."), or why the runtime stopped.
  std::string exception_text(const v8::TryCatch& try_catch) const;

  v8::Local<v8::String> string(std::string_view text) const;
  // String(value) as UTF-8 ("" when the conversion throws).
  std::string to_utf8(v8::Local<v8::Value> value) const;
  // The elements of an array of strings.
  Result<std::vector<std::string>> string_list(v8::Local<v8::Value> value) const;

 private:
  friend struct RuntimeImpl;
  explicit Scope(RuntimeImpl* impl) : impl_(impl) {}
  RuntimeImpl* impl_;
};

// The arguments of one operation call.
class OpArgs {
 public:
  OpArgs(Scope& scope, const v8::FunctionCallbackInfo<v8::Value>& info) : scope_(scope), info_(info) {}
  Scope& scope() const { return scope_; }
  v8::Isolate* isolate() const { return scope_.isolate(); }
  v8::Local<v8::Context> context() const { return scope_.context(); }
  StateStore& state() const { return scope_.state(); }
  int size() const { return info_.Length(); }
  // The argument at `index` (undefined past the end).
  v8::Local<v8::Value> operator[](int index) const { return info_[index]; }
  // The argument as text; a value that is not a string is the empty text.
  std::string text(int index) const;

 private:
  Scope& scope_;
  const v8::FunctionCallbackInfo<v8::Value>& info_;
};

}  // namespace zembrit::script
