/*
 * Converts between the C++ records that the script operations pass and plain script objects, in
 * both directions. Builder walks a described record's fields with record_fields::for_each and
 * makes one property per field on an object with a null prototype, going through the to_value
 * overloads for fields that are records. Reader converts single script values, and read_record
 * drives it over a record's fields, using ValueRules for the starting value and the required
 * fields and join for the dotted path that errors name. The public functions at the end make a
 * fresh Builder or Reader for each call and keep no state.
 */
#include "script/record_values.h"

#include "script/v8_text.h"
#include "types/record_fields.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace zembrit::script {

namespace {

// The largest integer that a double holds exactly. integer() sends anything beyond plus or minus
// this to a BigInt, so 9007199254740991 becomes a number and 9007199254740992 a BigInt.
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

// --- Record to script value --------------------------------------------------------------------

class Builder {
 public:
  explicit Builder(v8::Local<v8::Context> context) : context_(context), isolate_(context->GetIsolate()) {}

  v8::Local<v8::Value> text(const std::string& s) const {
    // The length is passed, so bytes after an embedded NUL are kept; ToLocalChecked ends the
    // process if V8 cannot make the string.
    return v8::String::NewFromUtf8(isolate_, s.data(), v8::NewStringType::kNormal, static_cast<int>(s.size()))
        .ToLocalChecked();
  }
  v8::Local<v8::Value> optional_text(const std::optional<std::string>& s) const {
    return s ? text(*s) : v8::Local<v8::Value>(v8::Null(isolate_));
  }
  v8::Local<v8::Value> integer(std::int64_t v) const {
    if (v >= -kMaxSafeInteger && v <= kMaxSafeInteger) return v8::Number::New(isolate_, static_cast<double>(v));
    return v8::BigInt::New(isolate_, v);
  }
  v8::Local<v8::Value> optional_integer(const std::optional<std::int64_t>& v) const {
    return v ? integer(*v) : v8::Local<v8::Value>(v8::Null(isolate_));
  }
  v8::Local<v8::Value> unsigned32(std::uint32_t v) const { return v8::Number::New(isolate_, v); }
  v8::Local<v8::Value> boolean(bool v) const { return v8::Boolean::New(isolate_, v); }
  v8::Local<v8::Value> bytes(const std::optional<std::vector<std::uint8_t>>& data) const {
    if (!data) return v8::Null(isolate_);
    return byte_list(isolate_, data->data(), data->size());
  }
  v8::Local<v8::Value> texts(const std::vector<std::string>& list) const {
    std::vector<v8::Local<v8::Value>> items;
    items.reserve(list.size());
    for (const auto& s : list) items.push_back(text(s));
    return v8::Array::New(isolate_, items.data(), items.size());
  }

  // A field's value by its type; records become objects of their own.
  template <class V>
  v8::Local<v8::Value> value(const V& v) const {
    // Chosen at compile time in this order. A type that none of these branches names must have a
    // to_value overload, which is how fields that are records are built.
    if constexpr (std::is_same_v<V, std::string>) {
      return text(v);
    } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
      return optional_text(v);
    } else if constexpr (std::is_same_v<V, bool>) {
      return boolean(v);
    } else if constexpr (std::is_same_v<V, std::uint32_t>) {
      return unsigned32(v);
    } else if constexpr (std::is_same_v<V, std::int64_t>) {
      return integer(v);
    } else if constexpr (std::is_same_v<V, std::optional<std::int64_t>>) {
      return optional_integer(v);
    } else if constexpr (std::is_same_v<V, std::optional<std::vector<std::uint8_t>>>) {
      return bytes(v);
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
      return texts(v);
    } else {
      return to_value(context_, v);
    }
  }

  // An object without a prototype with one property per described field, in field order.
  template <record_fields::Record T>
  v8::Local<v8::Value> record(const T& r) const {
    // Names and values are filled in the same pass with the same index, so names[i] always belongs
    // to values[i]. Names are internalized because the same keys recur on every object built.
    constexpr std::size_t kCount = record_fields::kCount<T>;
    std::array<v8::Local<v8::Name>, kCount> names;
    std::array<v8::Local<v8::Value>, kCount> values;
    std::size_t i = 0;
    record_fields::for_each<T>([&](auto field) {
      values[i] = value(r.*field.pointer);
      names[i] = v8::String::NewFromUtf8(isolate_, field.name, v8::NewStringType::kInternalized).ToLocalChecked();
      ++i;
    });
    return v8::Object::New(isolate_, v8::Null(isolate_), names.data(), values.data(), kCount);
  }

 private:
  v8::Local<v8::Context> context_;
  v8::Isolate* isolate_;
};

}  // namespace

v8::Local<v8::Array> byte_list(v8::Isolate* isolate, const std::uint8_t* data, std::size_t size) {
  // The 256 values are small integers, which take no heap: one handle each, reused for every byte.
  v8::Local<v8::Value> numbers[256];
  // The 256 handles are made even for an empty list, so the caller's handle scope gains 256
  // handles plus the array's. data[i] indexes them directly, so a byte 200 takes numbers[200].
  for (int i = 0; i < 256; ++i) numbers[i] = v8::Integer::New(isolate, i);
  std::vector<v8::Local<v8::Value>> items(size);
  for (std::size_t i = 0; i < size; ++i) items[i] = numbers[data[i]];
  return v8::Array::New(isolate, items.data(), items.size());
}

namespace {

// --- Script value to record --------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(v8::Local<v8::Context> context) : context_(context), isolate_(context->GetIsolate()) {}

  // The property `name` of `object`; nothing when it is undefined.
  Result<std::optional<v8::Local<v8::Value>>> field(v8::Local<v8::Object> object, const char* name) const {
    // A throwing getter is caught here and its text put in the error. Undefined counts as absent,
    // while null is returned as present for the converter to judge.
    v8::TryCatch try_catch(isolate_);
    v8::Local<v8::Value> value;
    auto key = v8::String::NewFromUtf8(isolate_, name, v8::NewStringType::kInternalized).ToLocalChecked();
    if (!object->Get(context_, key).ToLocal(&value)) {
      std::string why = try_catch.HasCaught() ? utf8(try_catch.Exception()) : "the property cannot be read";
      return failf("Failed to read `{}`: {}", name, why);
    }
    if (value->IsUndefined()) return std::nullopt;
    return value;
  }

  Result<v8::Local<v8::Object>> object(v8::Local<v8::Value> value, const std::string& where) const {
    // Arrays and functions are objects too and pass here; their fields are then read like any
    // other object's.
    if (!value->IsObject()) return mismatch(where, "object", value);
    return value.As<v8::Object>();
  }

  Result<std::string> text(v8::Local<v8::Value> value, const std::string& where) const {
    // Both string primitives and String wrapper objects are accepted; numbers and other kinds are
    // not turned into text.
    if (value->IsString()) return utf8(value);
    if (value->IsStringObject()) return utf8(value.As<v8::StringObject>()->ValueOf());
    return mismatch(where, "string", value);
  }

  Result<std::optional<std::string>> optional_text(v8::Local<v8::Value> value, const std::string& where) const {
    if (value->IsNull() || value->IsUndefined()) return std::nullopt;
    return std::optional<std::string>(ZEMBRIT_TRY(text(value, where)));
  }

  // NaN reads as 0 and fractions are truncated toward zero, so -2.7 gives -2.
  // 9223372036854775807.0 is 2^63 as a double, so everything from 2^63 up, Infinity included, is
  // clamped before the cast, and the cast sees only values it can represent.
  Result<std::int64_t> integer(v8::Local<v8::Value> value, const std::string& where) const {
    if (value->IsNumber()) {
      double d = value.As<v8::Number>()->Value();
      if (std::isnan(d)) return 0;
      d = std::trunc(d);
      if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    // For example, 2n ** 64n + 5n reads as 5.
    if (value->IsBigInt()) return value.As<v8::BigInt>()->Int64Value();  // modulo 2^64
    return mismatch(where, "integer", value);
  }

  Result<std::optional<std::int64_t>> optional_integer(v8::Local<v8::Value> value, const std::string& where) const {
    if (value->IsNull() || value->IsUndefined()) return std::nullopt;
    return std::optional<std::int64_t>(ZEMBRIT_TRY(integer(value, where)));
  }

  // A number truncated and clamped to 0 ... max; a BigInt's low bits.
  Result<std::uint64_t> clamped(v8::Local<v8::Value> value, std::uint64_t max, const std::string& where) const {
    // NaN, zero, negatives and -Infinity give 0; anything from max up gives max. With max 255,
    // 12.7 gives 12 and 300.9 gives 255. A BigInt is masked instead, which keeps its low bits only
    // because both callers pass an all-ones max: 300n gives 44, and -1n, read as 2^64 - 1, gives
    // 255.
    if (value->IsNumber()) {
      double d = value.As<v8::Number>()->Value();
      if (std::isnan(d) || d <= 0) return 0;
      d = std::trunc(d);
      if (d >= static_cast<double>(max)) return max;
      return static_cast<std::uint64_t>(d);
    }
    if (value->IsBigInt()) return value.As<v8::BigInt>()->Uint64Value() & max;
    return mismatch(where, "integer", value);
  }

  // A whole number from 0 to 4294967295, as a number or a BigInt; anything else, fractions and
  // values out of range included, is refused rather than rounded or clamped.
  Result<std::uint32_t> count32(v8::Local<v8::Value> value, const std::string& where) const {
    // -0 passes as 0; 2.5, -1, NaN, Infinity and 4294967296 are refused. For a BigInt, lossless is
    // false when the value is negative or needs more than 64 bits, so -1n is refused while 7n
    // gives 7.
    constexpr double kMax = 4294967295.0;
    if (value->IsNumber()) {
      const double d = value.As<v8::Number>()->Value();
      if (std::isfinite(d) && std::trunc(d) == d && d >= 0 && d <= kMax) return static_cast<std::uint32_t>(d);
      return out_of_range(where, value);
    }
    if (value->IsBigInt()) {
      bool lossless = false;
      const std::uint64_t v = value.As<v8::BigInt>()->Uint64Value(&lossless);
      if (lossless && v <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(v);
      return out_of_range(where, value);
    }
    return mismatch(where, "integer", value);
  }

  // Only the primitive true reads as true: 1, "yes" and a Boolean wrapper object all read as
  // false, and no error is possible.
  bool boolean(v8::Local<v8::Value> value) const { return value->IsTrue(); }

  Result<std::optional<std::vector<std::uint8_t>>> bytes(v8::Local<v8::Value> value, const std::string& where) const {
    if (value->IsNull() || value->IsUndefined()) return std::nullopt;
    // Only genuine arrays pass; a typed array such as Uint8Array is refused as not an array.
    if (!value->IsArray()) return mismatch(where, "array", value);
    auto array = value.As<v8::Array>();
    std::vector<std::uint8_t> out;
    out.reserve(array->Length());
    for (uint32_t i = 0; i < array->Length(); ++i) {
      // Each element is read through Get, so getters run and holes read as undefined, which
      // clamped refuses: [1, , 3] fails on index 1. A getter that throws is caught here, and the
      // error then names only the index.
      v8::TryCatch try_catch(isolate_);
      v8::Local<v8::Value> item;
      if (!array->Get(context_, i).ToLocal(&item)) return failf("Failed to read `{}[{}]`", where, i);
      out.push_back(static_cast<std::uint8_t>(ZEMBRIT_TRY(clamped(item, 255, fmt::format("{}[{}]", where, i)))));
    }
    return std::optional<std::vector<std::uint8_t>>(std::move(out));
  }

 private:
  std::string utf8(v8::Local<v8::Value> value) const {
    return script::utf8(isolate_, value);
  }

  std::unexpected<Error> out_of_range(const std::string& where, v8::Local<v8::Value> got) const {
    return failf("invalid value for `{}`: {}, expected an integer from 0 to 4294967295", where, utf8(got));
  }

  std::unexpected<Error> mismatch(const std::string& where, const char* expected, v8::Local<v8::Value> got) const {
    // A top-level value has no path, so a number given where options are expected reads "invalid
    // type: expected object, got number".
    if (where.empty()) return failf("invalid type: expected {}, got {}", expected, value_kind(got));
    return failf("invalid type for `{}`: expected {}, got {}", where, expected, value_kind(got));
  }

  v8::Local<v8::Context> context_;
  v8::Isolate* isolate_;
};

// A top-level field keeps its bare name; a nested one is prefixed, so copies under options becomes
// options.copies.
std::string join(const std::string& prefix, const char* name) {
  return prefix.empty() ? std::string(name) : prefix + "." + name;
}

// How a described record is read from a script value beyond its fields' types: the value it
// starts from and the fields it needs.
template <class T>
struct ValueRules {
  static T initial() { return T{}; }
  template <class D>
  static constexpr bool kRequired = false;
};

// A document needs its url; its MIME type is "application/pdf" unless given.
template <>
struct ValueRules<Document> {
  static Document initial() {
    Document document;
    // Set before any field is read, so it stays unless the script gives a mime_type.
    document.mime_type = "application/pdf";
    return document;
  }
  // True only for the url field, which read_record checks after every present field has been read.
  template <class D>
  static constexpr bool kRequired = record_fields::is<D, &Document::url>();
};

// Declared ahead because read_field calls it for fields that are records themselves.
template <record_fields::Record T>
Result<T> read_record(const Reader& reader, v8::Local<v8::Value> value, const std::string& path);

// One field's value, by the field's type. The copies are a count and refused when not a whole
// number in range; other 32-bit numbers are truncated and clamped.
template <class D>
Result<record_fields::Type<D>> read_field(const Reader& reader, v8::Local<v8::Value> value, const std::string& where) {
  using V = record_fields::Type<D>;
  // Tested first, so copies take count32's strict path whatever later branch their type would
  // match. Any other uint32 field is clamped instead, so -5 gives 0 and 5e9 gives 4294967295.
  if constexpr (record_fields::is<D, &PrintOptions::copies>()) {
    return reader.count32(value, where);
  } else if constexpr (std::is_same_v<V, std::uint32_t>) {
    return static_cast<std::uint32_t>(ZEMBRIT_TRY(reader.clamped(value, 0xFFFFFFFFu, where)));
  } else if constexpr (std::is_same_v<V, std::string>) {
    return reader.text(value, where);
  } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
    return reader.optional_text(value, where);
  } else if constexpr (std::is_same_v<V, bool>) {
    return reader.boolean(value);
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return reader.integer(value, where);
  } else if constexpr (std::is_same_v<V, std::optional<std::int64_t>>) {
    return reader.optional_integer(value, where);
  } else if constexpr (std::is_same_v<V, std::optional<std::vector<std::uint8_t>>>) {
    return reader.bytes(value, where);
  } else {
    // Any other type is a nested record, read with this field's path as its prefix.
    return read_record<V>(reader, value, where);
  }
}

// Reads the present fields in field order and stops at the first failure; a required field that
// is missing is reported once every present field has been read and converted.
template <record_fields::Record T>
Result<T> read_record(const Reader& reader, v8::Local<v8::Value> value, const std::string& path) {
  auto object = ZEMBRIT_TRY(reader.object(value, path));
  T out = ValueRules<T>::initial();
  std::array<bool, record_fields::kCount<T>> seen{};
  std::optional<Error> failure;
  std::size_t index = 0;
  record_fields::for_each<T>([&](auto field) {
    using D = decltype(field);
    const std::size_t i = index++;
    if (failure) return;
    auto present = reader.field(object, field.name);
    if (!present) {
      failure = std::move(present.error());
      return;
    }
    // An absent or undefined field keeps its starting value from ValueRules.
    if (!*present) return;
    auto read = read_field<D>(reader, **present, join(path, field.name));
    if (!read) {
      failure = std::move(read.error());
      return;
    }
    out.*field.pointer = std::move(*read);
    seen[i] = true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  // Reached only once every present field has converted. The first required field in field order
  // that was not seen is reported, so a Document given {mime_type: "text/plain"} fails with
  // "missing field `url`", while {url: 5} fails earlier with a type error.
  index = 0;
  record_fields::for_each<T>([&](auto field) {
    using D = decltype(field);
    const std::size_t i = index++;
    if constexpr (ValueRules<T>::template kRequired<D>) {
      if (!failure && !seen[i]) failure = Error(fmt::format("missing field `{}`", field.name));
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}



}  // namespace

std::string value_kind(v8::Local<v8::Value> value) {
  // Order matters: null, arrays and functions are tested before the object fallback, and wrapper
  // objects such as new String("x") and dates are named object.
  if (value->IsUndefined()) return "undefined";
  if (value->IsNull()) return "null";
  if (value->IsBoolean()) return "boolean";
  if (value->IsNumber()) return "number";
  if (value->IsBigInt()) return "bigint";
  if (value->IsString()) return "string";
  if (value->IsSymbol()) return "symbol";
  if (value->IsArray()) return "array";
  if (value->IsFunction()) return "function";
  return "object";
}

v8::Local<v8::Value> to_value(v8::Local<v8::Context> context, const Printer& printer) {
  return Builder(context).record(printer);
}

v8::Local<v8::Value> to_value(v8::Local<v8::Context> context, const std::vector<Printer>& printers) {
  std::vector<v8::Local<v8::Value>> items;
  items.reserve(printers.size());
  for (const auto& p : printers) items.push_back(to_value(context, p));
  return v8::Array::New(context->GetIsolate(), items.data(), items.size());
}

v8::Local<v8::Value> to_value(v8::Local<v8::Context> context, const PrintOptions& options) {
  return Builder(context).record(options);
}

v8::Local<v8::Value> to_value(v8::Local<v8::Context> context, const Document& document) {
  return Builder(context).record(document);
}

v8::Local<v8::Value> to_value(v8::Local<v8::Context> context, const PrintJob& job) {
  return Builder(context).record(job);
}

v8::Local<v8::Value> to_value(v8::Local<v8::Context> context, const OAuthToken& token) {
  return Builder(context).record(token);
}

Result<PrintOptions> print_options_from_value(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  // The empty path makes errors for top-level fields name the field alone.
  return read_record<PrintOptions>(Reader(context), value, "");
}

Result<Document> document_from_value(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  return read_record<Document>(Reader(context), value, "");
}

Result<PrintJob> print_job_from_value(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  return read_record<PrintJob>(Reader(context), value, "");
}

}  // namespace zembrit::script
