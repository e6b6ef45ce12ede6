// Strict reader of records from JSON: a print job from a request body, the stored preferences.
//
// The accepted forms and the failure texts follow the conventions of serde-style readers, which
// callers and clients of the HTTP API see verbatim:
//   "options.copies: invalid value: integer `-1`, expected u32 at line 1 column 24"
// A failure names the path of the failing value (keys joined by ".", array elements as "[i]"),
// the reason, and the position where it was noticed. Positions are 1-based line and byte column;
// "position" is the last byte consumed, "peek position" the next byte to be read.
//
// Record values nest at most three deep (job, document, data), so the typed part recurses over a
// fixed depth; values of unknown keys are skipped without recursion, whatever their depth (the
// stack of open containers costs one byte per level). A text nested deeper than
// json_depth::kMaxDepth is refused all the same ("recursion limit exceeded"), as every JSON text
// from outside is; a failure met before the reader gets that deep is reported first.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/byte_scan.h"
#include "base/json_depth.h"
#include "base/utf8.h"
#include "types/debug.h"
#include "types/preferences.h"
#include "types/print_job.h"

namespace zembrit {
namespace {

enum class Code {
  Custom,  // a data failure with its own message
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  RecursionLimitExceeded,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
};

std::string_view code_text(Code code) {
  switch (code) {
    case Code::Custom: return "";
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
  }
  return "";
}

struct Segment {
  bool is_index = false;
  std::size_t index = 0;
  std::string key;
};

// A number as scanned: an integer that fits u64 / i64, a larger integer kept as its digits, or a
// floating-point value.
struct Number {
  enum class Kind { Unsigned, Signed, BigInteger, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text;  // the digits as written (with "-"), for big integers
};

// Shortest round-trip text of a double in the style of the ryu crate: "2.5", "3.0", "1e20",
// "1.5e-7", "0.001".
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) return out + "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;      // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;     // v = digits * 10^k
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// The value found, in the reader's words: null, boolean `true`, integer `5`, ...
std::string number_words(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Kind::Signed: return fmt::format("integer `{}`", n.i);
    case Number::Kind::BigInteger: return fmt::format("floating point `{}`", float_text(n.f));
    case Number::Kind::Float: return fmt::format("floating point `{}`", float_text(n.f));
  }
  return "";
}

// The integer types of the fields, with the names the failure texts use.
struct IntRange {
  std::string_view name;
  std::int64_t min;
  std::uint64_t max;
};
constexpr IntRange kI64{"i64", std::numeric_limits<std::int64_t>::min(),
                        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};
constexpr IntRange kU32{"u32", 0, std::numeric_limits<std::uint32_t>::max()};
constexpr IntRange kU8{"u8", 0, 255};

// The first quote, backslash or control byte at or after `from` (the end of a string's plain text).
std::size_t string_text_end(std::string_view s, std::size_t from) {
  return byte_scan::find(
      s, from,
      [](std::uint64_t w) {
        return byte_scan::any_equal(w, '"') | byte_scan::any_equal(w, '\\') | byte_scan::any_below(w, 0x20);
      },
      [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '"' || c == '\\' || c < 0x20;
      });
}

class Reader {
 public:
  explicit Reader(std::string_view body) : s_(body), too_deep_at_(json_depth::too_deep_at(body)) {}

  std::expected<PrintJob, JsonError> read_job() {
    PrintJob job;
    const bool ok = read_struct(kJob, &job);
    if (went_too_deep(ok)) return std::unexpected(depth_error());
    if (!ok) return std::unexpected(make_error());
    return job;
  }

  std::expected<Preferences, JsonError> read_preferences() {
    Preferences preferences;
    const bool ok = read_struct(kPreferences, &preferences);
    if (went_too_deep(ok)) return std::unexpected(depth_error());
    if (!ok) return std::unexpected(make_error());
    return preferences;
  }

 private:
  // ---- failures -------------------------------------------------------------------------
  struct Failure {
    Code code = Code::Custom;
    std::string message;  // for Code::Custom
    bool positioned = false;
    std::size_t line = 0;
    std::size_t column = 0;
  };

  struct Position {
    std::size_t line;
    std::size_t column;
  };

  Position position_of_index(std::size_t i) const {
    const std::string_view before = s_.substr(0, i);
    const auto nl = before.rfind('\n');
    const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
    return {line, i - start};
  }
  Position position() const { return position_of_index(index_); }
  Position peek_position() const { return position_of_index(std::min(s_.size(), index_ + 1)); }

  bool fail_at(Code code, Position p) {
    failure_ = Failure{code, {}, true, p.line, p.column};
    return false;
  }
  bool error(Code code) { return fail_at(code, position()); }
  bool peek_error(Code code) { return fail_at(code, peek_position()); }
  bool custom(std::string message) {
    failure_ = Failure{Code::Custom, std::move(message), false, 0, 0};
    return false;
  }
  // Whether the text nests too deep and the read got that far (or to its end) without failing.
  bool went_too_deep(bool ok) const { return too_deep_at_ && (ok || index_ > *too_deep_at_); }
  // At the bracket that opens one level too many.
  JsonError depth_error() {
    failure_path_.clear();
    fail_at(Code::RecursionLimitExceeded, position_of_index(*too_deep_at_ + 1));
    return make_error();
  }

  // A failure without a position takes the position of the last byte consumed.
  void fix_position() {
    if (failure_.positioned) return;
    const Position p = position();
    failure_.positioned = true;
    failure_.line = p.line;
    failure_.column = p.column;
  }
  // Records the path of the value being read, unless a deeper value already did.
  void trigger() {
    if (path_set_) return;
    path_set_ = true;
    failure_path_ = path_;
  }
  bool invalid_type(const std::string& found, std::string_view expected) {
    return custom(fmt::format("invalid type: {}, expected {}", found, expected));
  }

  JsonError make_error() const {
    std::string text;
    if (!failure_path_.empty()) {
      bool first = true;
      for (const Segment& seg : failure_path_) {
        if (seg.is_index) {
          fmt::format_to(std::back_inserter(text), "[{}]", seg.index);
        } else {
          if (!first) text += '.';
          text += seg.key;
        }
        first = false;
      }
      text += ": ";
    }
    text += failure_.code == Code::Custom ? std::string_view(failure_.message) : code_text(failure_.code);
    fmt::format_to(std::back_inserter(text), " at line {} column {}", failure_.line, failure_.column);
    return JsonError{failure_.code == Code::Custom ? JsonErrorClass::Data : JsonErrorClass::Syntax, text,
                     failure_.line, failure_.column};
  }

  // ---- bytes ----------------------------------------------------------------------------
  bool at_end() const { return index_ >= s_.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s_[index_]); }
  int peek_or_null() const { return at_end() ? 0 : peek(); }
  void eat() { ++index_; }
  int next() { return at_end() ? -1 : static_cast<unsigned char>(s_[index_++]); }
  int skip_whitespace() {
    while (!at_end()) {
      const char c = s_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++index_;
    }
    return peek();
  }

  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      const int c = next();
      if (c < 0) return error(Code::EofWhileParsingValue);
      if (c != static_cast<unsigned char>(expected)) return error(Code::ExpectedSomeIdent);
    }
    return true;
  }

  // ---- strings (the opening quote is already consumed) -----------------------------------
  bool decode_hex_escape(std::uint32_t& n) {
    if (index_ + 4 > s_.size()) {
      index_ = s_.size();
      return error(Code::EofWhileParsingString);
    }
    n = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[index_++];
      int v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return error(Code::InvalidEscape);
      n = (n << 4) | static_cast<std::uint32_t>(v);
    }
    return true;
  }

  bool parse_escape(std::string& out) {
    const int c = next();
    if (c < 0) return error(Code::EofWhileParsingString);
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return error(Code::InvalidEscape);
    }
    std::uint32_t n1;
    if (!decode_hex_escape(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(Code::LoneLeadingSurrogateInHexEscape);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      utf8::append(out, n1);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      const int p = peek();
      if (p < 0) return error(Code::EofWhileParsingString);
      eat();
      if (p != expected) return error(Code::UnexpectedEndOfHexEscape);
    }
    std::uint32_t n2;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Code::LoneLeadingSurrogateInHexEscape);
    utf8::append(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  bool parse_str(std::string& out) {
    out.clear();
    std::size_t start = index_;
    for (;;) {
      index_ = string_text_end(s_, index_);
      if (at_end()) return error(Code::EofWhileParsingString);
      const char c = s_[index_];
      if (c == '"') {
        out.append(s_.substr(start, index_ - start));
        ++index_;
        if (!utf8::valid(out)) return error(Code::InvalidUnicodeCodePoint);
        return true;
      }
      if (c == '\\') {
        out.append(s_.substr(start, index_ - start));
        ++index_;
        if (!parse_escape(out)) return false;
        start = index_;
        continue;
      }
      ++index_;
      return error(Code::ControlCharacterWhileParsingString);
    }
  }

  // Skips a string without keeping or checking its text (used for skipped values).
  bool ignore_str() {
    for (;;) {
      index_ = string_text_end(s_, index_);
      if (at_end()) return error(Code::EofWhileParsingString);
      const char c = s_[index_];
      if (c == '"') {
        ++index_;
        return true;
      }
      if (c == '\\') {
        ++index_;
        const int e = next();
        if (e < 0) return error(Code::EofWhileParsingString);
        if (e == 'u') {
          std::uint32_t n;
          if (!decode_hex_escape(n)) return false;
        } else if (e == 0 || !std::strchr("\"\\/bfnrt", e)) {  // strchr finds the terminator too
          return error(Code::InvalidEscape);
        }
        continue;
      }
      return error(Code::ControlCharacterWhileParsingString);
    }
  }

  // ---- numbers ---------------------------------------------------------------------------
  // Scans a number whose sign (if any) is already consumed; `begin` is where its text starts.
  bool scan_number(bool positive, std::size_t begin, Number& n) {
    const int first = next();
    if (first < 0) return error(Code::EofWhileParsingValue);
    if (first == '0') {
      const int p = peek_or_null();
      if (p >= '0' && p <= '9') return peek_error(Code::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    } else {
      return error(Code::InvalidNumber);
    }
    bool is_float = false;
    if (peek_or_null() == '.') {
      is_float = true;
      eat();
      bool digit = false;
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        eat();
        digit = true;
      }
      if (!digit) return peek_error(at_end() ? Code::EofWhileParsingValue : Code::InvalidNumber);
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      is_float = true;
      if (!scan_exponent(false)) return false;
    }
    const std::string text(s_.substr(begin, index_ - begin));
    if (is_float) {
      n.kind = Number::Kind::Float;
      n.f = std::strtod(text.c_str(), nullptr);
      if (std::isinf(n.f)) return error(Code::NumberOutOfRange);
      return true;
    }
    const std::string_view digits = std::string_view(text).substr(positive ? 0 : 1);
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    (void)ptr;
    const bool fits_u64 = ec == std::errc();
    if (positive && fits_u64) {
      n.kind = Number::Kind::Unsigned;
      n.u = magnitude;
    } else if (!positive && fits_u64 && magnitude <= (std::uint64_t{1} << 63)) {
      n.kind = Number::Kind::Signed;
      n.i = magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude);
    } else {
      n.kind = Number::Kind::BigInteger;
      n.text = text;
      n.f = std::strtod(text.c_str(), nullptr);
    }
    return true;
  }

  // After 'e' or 'E' (not yet consumed).
  bool scan_exponent(bool ignoring) {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    const int c = next();
    if (c < 0) return error(ignoring ? Code::InvalidNumber : Code::EofWhileParsingValue);
    if (c < '0' || c > '9') return error(Code::InvalidNumber);
    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    return true;
  }

  // Validates a number without converting it (used for skipped values); the sign is consumed.
  bool ignore_integer() {
    const int first = next();
    if (first == '0') {
      const int p = peek_or_null();
      if (p >= '0' && p <= '9') return peek_error(Code::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    } else {
      return error(Code::InvalidNumber);
    }
    if (peek_or_null() == '.') {
      eat();
      bool digit = false;
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        eat();
        digit = true;
      }
      if (!digit) return peek_error(Code::InvalidNumber);
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') return scan_exponent(true);
    return true;
  }

  // ---- mismatches ------------------------------------------------------------------------
  // Reads the unexpected value and fails with "invalid type: <found>, expected <expected>".
  bool peek_invalid_type(std::string_view expected) {
    const int c = peek();
    std::string found;
    switch (c) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        found = "null";
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        found = "boolean `true`";
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        found = "boolean `false`";
        break;
      case '-': {
        const std::size_t begin = index_;
        eat();
        Number n;
        if (!scan_number(false, begin, n)) return false;
        found = number_words(n);
        break;
      }
      case '"': {
        eat();
        std::string text;
        if (!parse_str(text)) return false;
        found = "string ";
        debug_quoted(text, found);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      case -1: return peek_error(Code::EofWhileParsingValue);
      default:
        if (c >= '0' && c <= '9') {
          Number n;
          if (!scan_number(true, index_, n)) return false;
          found = number_words(n);
          break;
        }
        return peek_error(Code::ExpectedSomeValue);
    }
    invalid_type(found, expected);
    fix_position();
    return false;
  }

  // ---- scalar values ---------------------------------------------------------------------
  // Each reader is one value: on failure it fixes the position and records the path.
  bool value_failed() {
    fix_position();
    trigger();
    return false;
  }

  bool read_string(std::string& out) {
    const int c = skip_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingValue), value_failed();
    if (c != '"') return peek_invalid_type("a string"), value_failed();
    eat();
    if (!parse_str(out)) return value_failed();
    return true;
  }

  bool read_bool(bool& out) {
    const int c = skip_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingValue), value_failed();
    if (c == 't') {
      eat();
      if (!parse_ident("rue")) return value_failed();
      out = true;
      return true;
    }
    if (c == 'f') {
      eat();
      if (!parse_ident("alse")) return value_failed();
      out = false;
      return true;
    }
    return peek_invalid_type("a boolean"), value_failed();
  }

  template <class T>
  bool read_integer(const IntRange& range, T& out) {
    const int c = skip_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingValue), value_failed();
    Number n;
    if (c == '-') {
      const std::size_t begin = index_;
      eat();
      if (!scan_number(false, begin, n)) return value_failed();
    } else if (c >= '0' && c <= '9') {
      if (!scan_number(true, index_, n)) return value_failed();
    } else {
      return peek_invalid_type(range.name), value_failed();
    }
    switch (n.kind) {
      case Number::Kind::Unsigned:
        if (n.u > range.max) return invalid_value(fmt::format("{}", n.u), range), value_failed();
        out = static_cast<T>(n.u);
        return true;
      case Number::Kind::Signed:
        if (n.i < range.min) return invalid_value(fmt::format("{}", n.i), range), value_failed();
        out = static_cast<T>(n.i);
        return true;
      case Number::Kind::BigInteger:
        // An integer beyond every integer type is out of the field's range, not a float.
        return invalid_value(n.text, range), value_failed();
      case Number::Kind::Float:
        return invalid_type(number_words(n), range.name), value_failed();
    }
    return true;
  }

  bool invalid_value(const std::string& integer, const IntRange& range) {
    return custom(fmt::format("invalid value: integer `{}`, expected {}", integer, range.name));
  }

  // null gives absent; anything else is read as the inner value.
  template <class F>
  bool read_optional(bool& present, F&& inner) {
    if (skip_whitespace() == 'n') {
      eat();
      if (!parse_ident("ull")) return value_failed();
      present = false;
      return true;
    }
    present = true;
    return inner();
  }

  bool read_opt_string(std::optional<std::string>& out) {
    bool present = false;
    std::string value;
    if (!read_optional(present, [&] { return read_string(value); })) return false;
    out = present ? std::optional<std::string>(std::move(value)) : std::nullopt;
    return true;
  }

  bool read_opt_i64(std::optional<std::int64_t>& out) {
    bool present = false;
    std::int64_t value = 0;
    if (!read_optional(present, [&] { return read_integer(kI64, value); })) return false;
    out = present ? std::optional<std::int64_t>(value) : std::nullopt;
    return true;
  }

  // ---- lists -----------------------------------------------------------------------------
  // One step of a list: true with `has` set when an element follows (and the reader stands at
  // it), true with `has` unset at the closing bracket (not consumed).
  bool next_element(bool& first, bool& has) {
    int c = skip_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingList);
    if (c == ']') {
      has = false;
      return true;
    }
    if (c == ',' && !first) {
      eat();
      c = skip_whitespace();
    } else if (first) {
      first = false;
    } else {
      return peek_error(Code::ExpectedListCommaOrEnd);
    }
    if (c == ']') return peek_error(Code::TrailingComma);
    if (c < 0) return peek_error(Code::EofWhileParsingValue);
    has = true;
    return true;
  }

  bool end_seq() {
    const int c = skip_whitespace();
    if (c == ']') {
      eat();
      return true;
    }
    if (c == ',') {
      eat();
      return peek_error(skip_whitespace() == ']' ? Code::TrailingComma : Code::TrailingCharacters);
    }
    if (c < 0) return peek_error(Code::EofWhileParsingList);
    return peek_error(Code::TrailingCharacters);
  }

  bool end_map() {
    const int c = skip_whitespace();
    if (c == '}') {
      eat();
      return true;
    }
    if (c == ',') return peek_error(Code::TrailingComma);
    if (c < 0) return peek_error(Code::EofWhileParsingObject);
    return peek_error(Code::TrailingCharacters);
  }

  // The bytes of a document: null, or a list of integers 0..255.
  bool read_bytes(std::optional<std::vector<std::uint8_t>>& out) {
    bool present = false;
    std::vector<std::uint8_t> bytes;
    if (!read_optional(present, [&] { return read_byte_list(bytes); })) return false;
    out = present ? std::optional<std::vector<std::uint8_t>>(std::move(bytes)) : std::nullopt;
    return true;
  }

  bool read_byte_list(std::vector<std::uint8_t>& bytes) {
    const int c = skip_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingValue), value_failed();
    if (c != '[') return peek_invalid_type("a sequence"), value_failed();
    eat();
    bool ok = true;
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      bool has = false;
      if (!next_element(first, has)) {
        ok = false;
        break;
      }
      if (!has) break;
      path_.push_back(Segment{true, i, {}});
      std::uint8_t b = 0;
      const bool read = read_integer(kU8, b);
      path_.pop_back();
      if (!read) {
        ok = false;
        break;
      }
      bytes.push_back(b);
    }
    if (!ok) {
      end_seq();  // moves the reader the same way as on success; the first failure stands
      return value_failed();
    }
    if (!end_seq()) return value_failed();
    return true;
  }

  // ---- records ---------------------------------------------------------------------------
  struct RecordSpec {
    std::string_view type;         // "struct PrintJob"
    std::string_view seq_expect;   // "struct PrintJob with 16 elements"
    std::vector<std::string_view> fields;
    // Index of the first field a positional form may not leave out after (fields before it
    // that are missing fail with an invalid length); SIZE_MAX when every field has a default.
    std::vector<bool> required_in_seq;
    std::vector<bool> required_in_map;
    void (*init)(void* record);  // the value every field takes when it is missing
    bool (Reader::*field)(void* record, std::size_t index);
  };

  static const RecordSpec kJob;
  static const RecordSpec kOptions;
  static const RecordSpec kDocument;
  static const RecordSpec kPreferences;

  bool read_struct(const RecordSpec& spec, void* record) {
    const int c = skip_whitespace();
    if (c < 0) return peek_error(Code::EofWhileParsingValue), value_failed();
    if (c == '[') {
      eat();
      const bool ok = visit_seq(spec, record);
      const bool ended = end_seq();
      if (!ok || !ended) {
        if (!ok) failure_ = saved_;
        return value_failed();
      }
      return true;
    }
    if (c == '{') {
      eat();
      const bool ok = visit_map(spec, record);
      const bool ended = end_map();
      if (!ok || !ended) {
        if (!ok) failure_ = saved_;
        return value_failed();
      }
      return true;
    }
    return peek_invalid_type(spec.type), value_failed();
  }

  // Keeps the visitor's failure while the closing bracket is still looked at.
  bool visitor_failed() {
    saved_ = failure_;
    return false;
  }

  bool visit_seq(const RecordSpec& spec, void* record) {
    spec.init(record);
    bool first = true;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      bool has = false;
      if (!next_element(first, has)) return visitor_failed();
      if (!has) {
        if (spec.required_in_seq[i])
          return custom(fmt::format("invalid length {}, expected {}", i, spec.seq_expect)), visitor_failed();
        continue;
      }
      path_.push_back(Segment{true, i, {}});
      const bool ok = (this->*spec.field)(record, i);
      path_.pop_back();
      if (!ok) return visitor_failed();
    }
    return true;
  }

  bool visit_map(const RecordSpec& spec, void* record) {
    spec.init(record);
    std::vector<bool> seen(spec.fields.size(), false);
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

      const auto it = std::find(spec.fields.begin(), spec.fields.end(), std::string_view(key));
      const std::size_t field = static_cast<std::size_t>(it - spec.fields.begin());
      const bool known = it != spec.fields.end();
      if (known && seen[field]) return custom(fmt::format("duplicate field `{}`", key)), visitor_failed();

      path_.push_back(Segment{false, 0, key});
      bool ok = parse_colon();
      if (!ok) {
        trigger();
      } else if (known) {
        ok = (this->*spec.field)(record, field);
      } else {
        ok = ignore_value();
        if (!ok) trigger();
      }
      path_.pop_back();
      if (!ok) return visitor_failed();
      if (known) seen[field] = true;
    }
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (!seen[i] && spec.required_in_map[i])
        return custom(fmt::format("missing field `{}`", spec.fields[i])), visitor_failed();
    }
    return true;
  }

  bool parse_colon() {
    const int c = skip_whitespace();
    if (c == ':') {
      eat();
      return true;
    }
    if (c < 0) return peek_error(Code::EofWhileParsingObject);
    return peek_error(Code::ExpectedColon);
  }

  // Skips any JSON value without recursion, so no depth of nesting can exhaust the stack.
  bool ignore_value() {
    std::vector<char> frames;
    for (;;) {
      int c = skip_whitespace();
      std::optional<char> opened;
      switch (c) {
        case -1: return peek_error(Code::EofWhileParsingValue);
        case 'n': eat(); if (!parse_ident("ull")) return false; break;
        case 't': eat(); if (!parse_ident("rue")) return false; break;
        case 'f': eat(); if (!parse_ident("alse")) return false; break;
        case '-': eat(); if (!ignore_integer()) return false; break;
        case '"': eat(); if (!ignore_str()) return false; break;
        case '[':
        case '{':
          eat();
          opened = static_cast<char>(c);
          break;
        default:
          if (c >= '0' && c <= '9') {
            if (!ignore_integer()) return false;
            break;
          }
          return peek_error(Code::ExpectedSomeValue);
      }

      bool accept_comma;
      char frame;
      if (opened) {
        accept_comma = false;
        frame = *opened;
      } else if (!frames.empty()) {
        accept_comma = true;
        frame = frames.back();
        frames.pop_back();
      } else {
        return true;
      }

      // Close as many containers as end here; stop at the start of the next element.
      for (;;) {
        c = skip_whitespace();
        if (c == ',' && accept_comma) {
          eat();
          break;
        }
        if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
          eat();
          if (frames.empty()) return true;
          frame = frames.back();
          frames.pop_back();
          accept_comma = true;
          continue;
        }
        if (c < 0) return peek_error(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject);
        if (accept_comma)
          return peek_error(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
        break;
      }

      if (frame == '{') {
        c = skip_whitespace();
        if (c < 0) return peek_error(Code::EofWhileParsingObject);
        if (c != '"') return peek_error(Code::KeyMustBeAString);
        eat();
        if (!ignore_str()) return false;
        c = skip_whitespace();
        if (c < 0) return peek_error(Code::EofWhileParsingObject);
        if (c != ':') return peek_error(Code::ExpectedColon);
        eat();
      }
      frames.push_back(frame);
    }
  }

  // ---- the three records -----------------------------------------------------------------
  bool job_field(void* record, std::size_t index) {
    auto& j = *static_cast<PrintJob*>(record);
    switch (index) {
      case 0: return read_integer(kI64, j.id);
      case 1: return read_string(j.name);
      case 2: return read_integer(kI64, j.printer_id);
      case 3: return read_string(j.printer_name);
      case 4: return read_opt_i64(j.preset_id);
      case 5: return read_opt_string(j.preset_name);
      case 6: return read_string(j.status);
      case 7: return read_opt_string(j.error);
      case 8: return read_struct(kDocument, &j.document);
      case 9: return read_integer(kI64, j.pages);
      case 10: return read_opt_string(j.via);
      case 11: return read_struct(kOptions, &j.options);
      case 12: return read_opt_i64(j.cloud_job_id);
      case 13: return read_string(j.created_at);
      case 14: return read_string(j.updated_at);
      case 15: return read_bool(j.new_record);
    }
    return true;
  }

  bool options_field(void* record, std::size_t index) {
    auto& o = *static_cast<PrintOptions*>(record);
    switch (index) {
      case 0: return read_integer(kU32, o.copies);
      case 1: return read_bool(o.collate);
      case 2: return read_bool(o.color);
      case 3: return read_bool(o.duplex);
      case 4: return read_string(o.media_size);
      case 5: return read_string(o.orientation);
      case 6: return read_string(o.quality);
      case 7: return read_integer(kU32, o.scale);
    }
    return true;
  }

  bool document_field(void* record, std::size_t index) {
    auto& d = *static_cast<Document*>(record);
    switch (index) {
      case 0: return read_string(d.url);
      case 1: return read_string(d.path);
      case 2: return read_bytes(d.data);
      case 3: return read_string(d.mime_type);
    }
    return true;
  }

  bool preferences_field(void* record, std::size_t index) {
    auto& p = *static_cast<Preferences*>(record);
    switch (index) {
      case 0: return read_string(p.language);
      case 1: return read_string(p.job_handling_mode);
      case 2: return read_bool(p.cloud_print);
      case 3: return read_bool(p.auto_start);
      case 4: return read_bool(p.auto_share);
      case 5: return read_bool(p.pause_printing);
      case 6: return read_opt_string(p.default_preset);
      case 7: return read_opt_string(p.default_printer);
      case 8: return read_opt_string(p.default_paper_size);
    }
    return true;
  }

  std::string_view s_;
  std::optional<std::size_t> too_deep_at_;
  std::size_t index_ = 0;
  Failure failure_;
  Failure saved_;
  std::vector<Segment> path_;
  std::vector<Segment> failure_path_;
  bool path_set_ = false;
};

const Reader::RecordSpec Reader::kJob{
    "struct PrintJob",
    "struct PrintJob with 16 elements",
    {"id", "name", "printer_id", "printer_name", "preset_id", "preset_name", "status", "error", "document", "pages",
     "via", "options", "cloud_job_id", "created_at", "updated_at", "new_record"},
    std::vector<bool>(16, false),
    std::vector<bool>(16, false),
    [](void* r) { *static_cast<PrintJob*>(r) = PrintJob::defaults(); },
    &Reader::job_field,
};

const Reader::RecordSpec Reader::kOptions{
    "struct PrintOptions",
    "struct PrintOptions with 8 elements",
    {"copies", "collate", "color", "duplex", "media_size", "orientation", "quality", "scale"},
    std::vector<bool>(8, false),
    std::vector<bool>(8, false),
    [](void* r) { *static_cast<PrintOptions*>(r) = PrintOptions::defaults(); },
    &Reader::options_field,
};

// A document read from JSON: url is required; path defaults to empty and mime_type to
// "application/pdf"; in the positional form the data (third value) may not be left out either.
const Reader::RecordSpec Reader::kDocument{
    "struct Document",
    "struct Document with 4 elements",
    {"url", "path", "data", "mime_type"},
    {true, false, true, false},
    {true, false, false, false},
    [](void* r) {
      auto& d = *static_cast<Document*>(r);
      d = Document{};
      d.mime_type = "application/pdf";
    },
    &Reader::document_field,
};

// Stored preferences: the six plain settings are required; the three optional names may be
// missing and are then absent (not the defaults of a fresh installation).
const Reader::RecordSpec Reader::kPreferences{
    "struct Preferences",
    "struct Preferences with 9 elements",
    {"language", "job_handling_mode", "cloud_print", "auto_start", "auto_share", "pause_printing", "default_preset",
     "default_printer", "default_paper_size"},
    std::vector<bool>(9, true),
    {true, true, true, true, true, true, false, false, false},
    [](void* r) {
      auto& p = *static_cast<Preferences*>(r);
      p = Preferences{};
      p.default_preset.reset();
    },
    &Reader::preferences_field,
};

}  // namespace

std::expected<Preferences, JsonError> Preferences::from_json(std::string_view text) {
  return Reader(text).read_preferences();
}

std::expected<PrintJob, JsonError> PrintJob::from_json(std::string_view body) {
  return Reader(body).read_job();
}

}  // namespace zembrit
