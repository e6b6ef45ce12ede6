// The runtime thread's view inside a call: Scope and the arguments of an operation.

#include "script/runtime_impl.h"

#include "script/v8_text.h"

namespace zembrit::script {

// --- Scope -----------------------------------------------------------------------------------------

v8::Isolate* Scope::isolate() const { return impl_->isolate; }
v8::Local<v8::Context> Scope::context() const { return impl_->context(); }
StateStore& Scope::state() const { return impl_->state; }
v8::Local<v8::String> Scope::string(std::string_view text) const { return impl_->str(text); }

// The TryCatch absorbs an exception thrown while converting the value to a string, so the
// exception does not propagate and the result is "".
std::string Scope::to_utf8(v8::Local<v8::Value> value) const {
  v8::TryCatch try_catch(impl_->isolate);
  return utf8(impl_->isolate, value);
}

// Fails on a non-array, on any non-string element, or when reading an element throws. The length
// is read again on each pass.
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

// The TryCatch catches what runScript throws. call_api is also empty when the runtime has stopped,
// and exception_text then gives the reason.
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

// info_ gives undefined past the last argument, so an out-of-range index yields empty text, like
// any non-string.
std::string OpArgs::text(int index) const {
  auto value = info_[index];
  if (!value->IsString()) return {};
  return utf8(isolate(), value);
}

}  // namespace zembrit::script
