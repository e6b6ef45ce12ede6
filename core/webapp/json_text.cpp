/*
 * Writes compact JSON for the printer and preset lists by walking each record's fields at compile
 * time. append_list wraps items in brackets, append_record writes one object per record, and
 * append_value picks each field's form by type, recursing into nested records, optionals and
 * string lists. Every text ends in append_string, which repairs invalid UTF-8 before escaping.
 */
#include "webapp/json_text.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include <fmt/format.h>

#include "base/utf8.h"
#include "types/record_fields.h"

namespace zembrit::webapp::json_text {
namespace {

// Bytes that JSON strings cannot hold as they are.
constexpr auto kNeedsEscape = [] {
  // Only bytes below 0x20, the quote and the backslash are marked. DEL and bytes of 0x80 and above
  // pass unchanged, since JSON allows them in already valid UTF-8.
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

// Precondition: text is valid UTF-8, which append_string ensures. `plain` marks the start of the
// current run of bytes that need no escape, so each run is copied in one append.
void append_escaped_valid(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[c]) continue;
    // Flushes the run before the escape. For a"b: at i=1 "a" is appended, then \", plain becomes
    // 2, and the final append writes "b".
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(plain));
}

// Declared ahead because append_value, append_record and append_list call one another.
template <class T, class F>
void append_list(std::string& out, const std::vector<T>& items, F append_item);

template <record_fields::Record T>
void append_record(std::string& out, const T& record);

// A field's value as the records' JSON forms write it: records as objects, absent optionals as
// null, lists as arrays.
template <class V>
void append_value(std::string& out, const V& value) {
  if constexpr (record_fields::Record<V>) {
    append_record(out, value);
  } else if constexpr (record_fields::kIsOptional<V>) {
    if (value) append_value(out, *value);
    else out += "null";
  } else if constexpr (std::is_same_v<V, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<V>) {
    // Formatted through fmt, so negative int64 values and the largest uint32 print exactly.
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else if constexpr (std::is_same_v<V, std::string>) {
    append_string(out, value);
  } else {
    // Any other field type stops the build instead of writing something the JSON forms would not.
    static_assert(std::is_same_v<V, std::vector<std::string>>, "a field type the API's lists do not write");
    append_list(out, value, [](std::string& o, const std::string& text) { append_string(o, text); });
  }
}

// Every field under its own name, in declaration order (as the JSON forms, types/json_write.cpp).
template <record_fields::Record T>
void append_record(std::string& out, const T& record) {
  // The separator starts as '{', so the first field opens the object and every later field writes
  // a comma.
  char separator = '{';
  record_fields::for_each<T>([&](auto field) {
    out += separator;
    separator = ',';
    out += '"';
    out += field.name;
    out += "\":";
    append_value(out, record.*field.pointer);
  });
  // A record with no fields never wrote the opening brace, so it gets "{}" here.
  if (separator == '{') out += '{';
  out += '}';
}

template <class T, class F>
void append_list(std::string& out, const std::vector<T>& items, F append_item) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A comma goes before every item but the first; an empty vector gives "[]".
    if (i) out += ',';
    append_item(out, items[i]);
  }
  out += ']';
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  // Pure ASCII is always valid UTF-8, so it skips the validator.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii || utf8::valid(text)) {
    append_escaped_valid(out, text);
  } else {
    std::string repaired;
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t start = i;
      // When decode succeeds, the bytes from start to i are copied unchanged. Otherwise one U+FFFD
      // is appended in their place.
      if (utf8::decode(text, i)) repaired.append(text.substr(start, i - start));
      else utf8::append(repaired, U'\uFFFD');
    }
    append_escaped_valid(out, repaired);
  }
  out += '"';
}

void append_printers(std::string& out, const std::vector<Printer>& printers) {
  append_list(out, printers, append_record<Printer>);
}

void append_presets(std::string& out, const std::vector<PrintPreset>& presets) {
  append_list(out, presets, append_record<PrintPreset>);
}

}  // namespace zembrit::webapp::json_text
