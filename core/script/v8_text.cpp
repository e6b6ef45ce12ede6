#include "script/v8_text.h"

namespace zembrit::script {

std::string utf8(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  v8::Local<v8::String> text;
  if (value->IsString()) {
    text = value.As<v8::String>();
  } else if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&text)) {
    return {};
  }
  // A lone surrogate takes three bytes either way (as itself or as U+FFFD).
  int length = text->Utf8Length(isolate);
  std::string out(static_cast<size_t>(length), '\0');
  text->WriteUtf8(isolate, out.data(), length, nullptr,
                  v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8);
  return out;
}

}  // namespace zembrit::script
