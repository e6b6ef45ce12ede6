// Strict reader of records from JSON: a print job from a request body, the stored preferences.
//
// Callers and clients of the HTTP API see the failure texts verbatim: the failing value's path,
// what was found and what was expected (the field's type as "u32", "i64", "a string", ...), and
// the line and byte column where it was noticed:
//   "options.copies: invalid value: integer `-1`, expected u32 at line 1 column 24"
// The bytes, strings, numbers and failure texts are the lexer's (json_lexer.h); this layer reads
// records: an object (keys in any order, unknown keys skipped, a repeated key fails) or a
// positional array, field by field.
//
// Record values nest at most three deep (job, document, data), so the typed part recurses over a
// fixed depth; values of unknown keys are skipped without recursion, whatever their depth (the
// stack of open containers costs one byte per level). A text nested deeper than
// json_depth::kMaxDepth is refused all the same ("recursion limit exceeded"), as every JSON text
// from outside is; a failure met before the reader gets that deep is reported first.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "types/json_lexer.h"
#include "types/preferences.h"
#include "types/print_job.h"
#include "types/record_fields.h"

namespace zembrit {
namespace {

using namespace strict_json;

// How a described record is read where its declaration's defaults are not the whole story: the
// value it starts from, and the fields that the object form and the positional form may not leave
// out ("missing field `url`", "invalid length 0, expected struct Document with 4 elements").
template <class T>
struct ReadRules {
  static void init(T& record) { record = T{}; }
  template <class D>
  static constexpr bool kRequiredInMap = false;
  template <class D>
  static constexpr bool kRequiredInSeq = false;
};

// A document read from JSON: url is required; path defaults to empty and mime_type to
// "application/pdf"; in the positional form the data (third value) may not be left out either.
template <>
struct ReadRules<Document> {
  static void init(Document& document) {
    document = Document{};
    document.mime_type = "application/pdf";
  }
  template <class D>
  static constexpr bool kRequiredInMap = record_fields::is<D, &Document::url>();
  template <class D>
  static constexpr bool kRequiredInSeq = record_fields::is<D, &Document::url>() || record_fields::is<D, &Document::data>();
};

// Stored preferences: the six plain settings are required; the three optional names may be
// missing and are then absent (not the defaults of a fresh installation).
template <>
struct ReadRules<Preferences> {
  static void init(Preferences& preferences) {
    preferences = Preferences{};
    preferences.default_preset.reset();
  }
  template <class D>
  static constexpr bool kRequiredInMap = !record_fields::kIsOptional<record_fields::Type<D>>;
  template <class D>
  static constexpr bool kRequiredInSeq = true;
};

class Reader : Lexer {
 public:
  explicit Reader(std::string_view body) : Lexer(body) {}

  // The whole text as one record; text after the record's closing bracket is not looked at.
  template <record_fields::Record T>
  std::expected<T, JsonError> read() {
    T record;
    const bool ok = read_record(record);
    if (went_too_deep(ok)) return std::unexpected(depth_error());
    if (!ok) return std::unexpected(make_error());
    return record;
  }

 private:
  // ---- described records ------------------------------------------------------------------
  // One field's value, by the field's type.
  template <class V>
  bool read_value(V& out) {
    if constexpr (std::is_same_v<V, std::string>) {
      return read_string(out);
    } else if constexpr (std::is_same_v<V, bool>) {
      return read_bool(out);
    } else if constexpr (std::is_same_v<V, std::int64_t>) {
      return read_integer(kI64, out);
    } else if constexpr (std::is_same_v<V, std::uint32_t>) {
      return read_integer(kU32, out);
    } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
      return read_opt_string(out);
    } else if constexpr (std::is_same_v<V, std::optional<std::int64_t>>) {
      return read_opt_i64(out);
    } else if constexpr (std::is_same_v<V, std::optional<std::vector<std::uint8_t>>>) {
      return read_bytes(out);
    } else {
      static_assert(record_fields::Record<V>, "a field type the reader does not know");
      return read_record(out);
    }
  }

  // A record as an object or as a positional array.
  template <record_fields::Record T>
  bool read_record(T& record) {
    const int c = skip_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingValue), value_failed();
    if (c == '[' || c == '{') {
      eat();
      const bool ok = c == '[' ? visit_seq(record) : visit_map(record);
      const bool ended = c == '[' ? end_seq() : end_map();
      if (!ok || !ended) {
        if (!ok) failure_ = saved_;
        return value_failed();
      }
      return true;
    }
    return peek_invalid_type(fmt::format("struct {}", record_fields::name<T>())), value_failed();
  }

  template <record_fields::Record T>
  bool visit_seq(T& record) {
    ReadRules<T>::init(record);
    bool first = true;
    bool ok = true;
    std::size_t index = 0;
    record_fields::for_each<T>([&](auto field) {
      using D = decltype(field);
      const std::size_t i = index++;
      if (!ok) return;
      bool has = false;
      if (!next_element(first, has)) {
        ok = visitor_failed();
        return;
      }
      if (!has) {
        if constexpr (ReadRules<T>::template kRequiredInSeq<D>) {
          custom(fmt::format("invalid length {}, expected struct {} with {} elements", i, record_fields::name<T>(),
                             record_fields::kCount<T>));
          ok = visitor_failed();
        }
        return;
      }
      path_.push_back(Segment{true, i, {}});
      const bool read = read_value(record.*field.pointer);
      path_.pop_back();
      if (!read) ok = visitor_failed();
    });
    return ok;
  }

  template <record_fields::Record T>
  bool visit_map(T& record) {
    static constexpr auto kNames = record_fields::names<T>();
    ReadRules<T>::init(record);
    std::array<bool, kNames.size()> seen{};
    bool first = true;
    std::string key;
    for (;;) {
      int c = skip_whitespace();
      if (c < 0) return peek_error(Code::EofWhileParsingObject), visitor_failed();
      if (c == '}') break;
      if (c == ',' && !first) {
        eat();
        c = skip_whitespace();
      } else if (first) {
        first = false;
      } else {
        return peek_error(Code::ExpectedObjectCommaOrEnd), visitor_failed();
      }
      if (c == '}') return peek_error(Code::TrailingComma), visitor_failed();
      if (c < 0) return peek_error(Code::EofWhileParsingValue), visitor_failed();
      if (c != '"') return peek_error(Code::KeyMustBeAString), visitor_failed();
      eat();
      if (!parse_str(key)) return visitor_failed();

      const auto it = std::find(kNames.begin(), kNames.end(), std::string_view(key));
      const std::size_t field = static_cast<std::size_t>(it - kNames.begin());
      const bool known = it != kNames.end();
      if (known && seen[field]) return custom(fmt::format("duplicate field `{}`", key)), visitor_failed();

      path_.push_back(Segment{false, 0, key});
      bool ok = parse_colon();
      if (!ok) {
        trigger();
      } else if (known) {
        ok = record_fields::with_index<T>(field, [&](auto f) { return read_value(record.*f.pointer); });
      } else {
        ok = ignore_value();
        if (!ok) trigger();
      }
      path_.pop_back();
      if (!ok) return visitor_failed();
      if (known) seen[field] = true;
    }
    bool missing = false;
    std::size_t index = 0;
    record_fields::for_each<T>([&](auto field) {
      using D = decltype(field);
      const std::size_t i = index++;
      if constexpr (ReadRules<T>::template kRequiredInMap<D>) {
        if (!missing && !seen[i]) {
          custom(fmt::format("missing field `{}`", field.name));
          missing = true;
        }
      }
    });
    if (missing) return visitor_failed();
    return true;
  }

};

}  // namespace

std::expected<Preferences, JsonError> Preferences::from_json(std::string_view text) {
  return Reader(text).read<Preferences>();
}

std::expected<PrintJob, JsonError> PrintJob::from_json(std::string_view body) {
  return Reader(body).read<PrintJob>();
}

}  // namespace zembrit
