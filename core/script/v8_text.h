#pragma once
// Text between V8 values and UTF-8 for the runtime layer and the operations.

#include <string>
#include <string_view>

#include <v8.h>

namespace zembrit::script {

// String(value) as UTF-8; lone surrogates become U+FFFD. "" when the conversion throws (the
// exception stays with the caller's TryCatch).
std::string utf8(v8::Isolate* isolate, v8::Local<v8::Value> value);

// A V8 string of UTF-8 text.
v8::Local<v8::String> v8_string(v8::Isolate* isolate, std::string_view text);

}  // namespace zembrit::script
