#pragma once
// Records as script values and back: the objects that the script operations give to and take
// from scripts. Objects made from records have no prototype and one property per field, in field
// order; 64-bit integers beyond +/-(2^53 - 1) become BigInts. Reading back follows JavaScript's
// loose habits where they are harmless (numbers truncated and clamped, NaN as 0, anything but
// true as false) and refuses wrong kinds with a type error that names the field, the expected
// kind and the kind received.

#include <string>
#include <vector>

#include <v8.h>

#include "base/error.h"
#include "types/describe.h"
#include "types/records.h"

namespace zembrit::script {

// The sign-in token as scripts see it: the token text ("" when there is none) and "bearer".
struct OAuthToken {
  std::string token;
  std::string token_type = "bearer";
};

ZEMBRIT_DESCRIBE_RECORD(OAuthToken, (token, token_type))

v8::Local<v8::Value> to_value(v8::Local<v8::Context> context, const Printer& printer);
v8::Local<v8::Value> to_value(v8::Local<v8::Context> context, const std::vector<Printer>& printers);
v8::Local<v8::Value> to_value(v8::Local<v8::Context> context, const PrintOptions& options);
v8::Local<v8::Value> to_value(v8::Local<v8::Context> context, const Document& document);
v8::Local<v8::Value> to_value(v8::Local<v8::Context> context, const PrintJob& job);
v8::Local<v8::Value> to_value(v8::Local<v8::Context> context, const OAuthToken& token);

// Missing fields (absent or undefined) take the records' defaults; a Document needs its url
// ("missing field `url`").
Result<PrintOptions> print_options_from_value(v8::Local<v8::Context> context, v8::Local<v8::Value> value);
Result<Document> document_from_value(v8::Local<v8::Context> context, v8::Local<v8::Value> value);
Result<PrintJob> print_job_from_value(v8::Local<v8::Context> context, v8::Local<v8::Value> value);

// The byte list form of a document's data: an array of `size` numbers 0-255, made in one pass.
v8::Local<v8::Array> byte_list(v8::Isolate* isolate, const std::uint8_t* data, std::size_t size);

// The kind of a value as the type errors name it: undefined, null, boolean, number, bigint,
// string, symbol, array, function or object.
std::string value_kind(v8::Local<v8::Value> value);

}  // namespace zembrit::script
