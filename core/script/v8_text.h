#pragma once
// The UTF-8 text of V8 values, for the runtime layer and the operations.

#include <string>

#include <v8.h>

namespace zembrit::script {

// String(value) as UTF-8; lone surrogates become U+FFFD. "" when the conversion throws (the
// exception stays with the caller's TryCatch).
std::string utf8(v8::Isolate* isolate, v8::Local<v8::Value> value);

}  // namespace zembrit::script
