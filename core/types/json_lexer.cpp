/*
 * Implements a strict JSON reader that reads values straight into typed fields and reports
 * failures in a fixed message form. Lexer walks the text by index: the read_* methods skip
 * whitespace and read one typed value, and ignore_value skips a value of any shape. A failure is
 * recorded in failure_ (a code or a custom message, plus line and column). The value path (array
 * indices and object keys) current at the first failing value is copied into failure_path_.
 * make_error then joins path, message and position into a JsonError: custom messages become Data
 * errors, coded failures Syntax errors. Nesting depth is measured once, up front, in the
 * constructor.
 */
#include "types/json_lexer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/byte_scan.h"
#include "base/json_depth.h"
#include "base/utf8.h"
#include "types/debug.h"

namespace zembrit::strict_json {
namespace {

// Code::Custom has no fixed text; make_error uses the failure's own message instead.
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
  // Zero is handled apart from the digit logic below. A negative zero keeps its sign and prints as
  // "-0.0".
  if (v == 0) return out + "0.0";
  char buf[64];
  // Scientific to_chars without a precision yields the shortest digits that round-trip. The rest
  // only places the decimal point and the exponent.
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
  // Example 3.0: digits "3", exp10 0, kk 1, k 0, so this writes "3" then ".0".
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

// The first quote, backslash or control byte at or after `from` (the end of a string's plain text).
constexpr auto kStringEnd =
    byte_scan::ByteSet::of([](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; });
std::size_t string_text_end(std::string_view s, std::size_t from) { return byte_scan::find(s, from, kStringEnd); }

// The same, or the first byte of a multi-byte sequence: a string whose text is ASCII is valid
// UTF-8 without a further look (its escapes are appended as valid UTF-8).
constexpr auto kStringEndOrNonAscii =
    byte_scan::ByteSet::of([](unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; });

}  // namespace

// The whole text is checked for depth once here, before any value is read. depth_error
// dereferences too_deep_at_, so it may only run when that holds a value.
Lexer::Lexer(std::string_view text) : s_(text), too_deep_at_(json_depth::too_deep_at(text)) {}

Lexer::Position Lexer::position_of_index(std::size_t i) const {
  const std::string_view before = s_.substr(0, i);
  const auto nl = before.rfind('\n');
  const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start), '\n'));
  return {line, i - start};
}

// Records a coded failure that already has its position and returns false, so callers can write
// return fail_at(...).
bool Lexer::fail_at(Code code, Position p) {
  failure_ = Failure{code, {}, true, p.line, p.column};
  return false;
}

// Records a message with no position; fix_position later stamps the lexer's position at that time.
bool Lexer::custom(std::string message) {
  failure_ = Failure{Code::Custom, std::move(message), false, 0, 0};
  return false;
}

// Clears any path, so the depth error has no path prefix. The position given is one byte past the
// recorded index.
JsonError Lexer::depth_error() {
  failure_path_.clear();
  fail_at(Code::RecursionLimitExceeded, position_of_index(*too_deep_at_ + 1));
  return make_error();
}

// Only the first position sticks: coded failures from fail_at, or a custom one already stamped,
// keep their place.
void Lexer::fix_position() {
  if (failure_.positioned) return;
  const Position p = position();
  failure_.positioned = true;
  failure_.line = p.line;
  failure_.column = p.column;
}

// path_set_ makes the first failing value's path win; outer values that fail on the way back out
// do not overwrite it.
void Lexer::trigger() {
  if (path_set_) return;
  path_set_ = true;
  failure_path_ = path_;
}

bool Lexer::invalid_type(const std::string& found, std::string_view expected) {
  return custom(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Example: segments key "jobs", index 2, key "id" give "jobs[2].id: ". An index never takes a dot,
// and a key takes one unless it is first.
JsonError Lexer::make_error() const {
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

// Matches the rest of a literal after its first letter was eaten. Running out of text is an EOF
// error, and a wrong letter is "expected ident"; e.g. "nul" at the end fails with EOF while
// parsing a value.
bool Lexer::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next();
    if (c < 0) return error(Code::EofWhileParsingValue);
    if (c != static_cast<unsigned char>(expected)) return error(Code::ExpectedSomeIdent);
  }
  return true;
}

// With fewer than four bytes left, the index moves to the end of the text before the EOF error is
// recorded. Example: "00e9" yields 0xE9.
bool Lexer::decode_hex_escape(std::uint32_t& n) {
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

bool Lexer::parse_escape(std::string& out) {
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
  // A low surrogate with no high surrogate before it is refused.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(Code::LoneLeadingSurrogateInHexEscape);
  // Anything outside D800–DBFF is a whole code point and is appended as UTF-8.
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    utf8::append(out, n1);
    return true;
  }
  // A high surrogate must be followed at once by a backslash and 'u'; anything else gives
  // "unexpected end of hex escape".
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

// Called after the opening quote. Plain runs between escapes are copied in slices. The ASCII-only
// scan runs until the first byte of 0x80 or more. After that, the whole result is checked for
// UTF-8 once, at the closing quote.
bool Lexer::parse_str(std::string& out) {
  out.clear();
  std::size_t start = index_;
  bool ascii = true;
  for (;;) {
    if (ascii) {
      index_ = byte_scan::find(s_, index_, kStringEndOrNonAscii);
      // Once a non-ASCII byte is seen, ascii stays false for the rest of the string.
      if (!at_end() && static_cast<unsigned char>(s_[index_]) >= 0x80) ascii = false;
    }
    if (!ascii) index_ = string_text_end(s_, index_);
    if (at_end()) return error(Code::EofWhileParsingString);
    const char c = s_[index_];
    if (c == '"') {
      out.append(s_.substr(start, index_ - start));
      ++index_;
      if (!ascii && !utf8::valid(out)) return error(Code::InvalidUnicodeCodePoint);
      return true;
    }
    if (c == '\\') {
      out.append(s_.substr(start, index_ - start));
      ++index_;
      if (!parse_escape(out)) return false;
      start = index_;
      continue;
    }
    // A raw byte below 0x20; the index steps past it before the error is recorded.
    ++index_;
    return error(Code::ControlCharacterWhileParsingString);
  }
}

// Checks escapes and hex digits the same way as parse_str, but builds no text and does no UTF-8
// check.
bool Lexer::ignore_str() {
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

// begin is the index of the number's first character, '-' included; for negatives, the '-' has
// already been eaten. A leading zero followed by a digit ("01") is invalid.
bool Lexer::scan_number(bool positive, std::size_t begin, Number& n) {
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
    // "1." at the end of the text is an EOF error; "1.x" is an invalid number.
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
    // A float that overflows to infinity, e.g. 1e400, is out of range; one that underflows to zero
    // or a subnormal is accepted.
    if (std::isinf(n.f)) return error(Code::NumberOutOfRange);
    return true;
  }
  // Skips the '-' that begins the text of a negative number.
  const std::string_view digits = std::string_view(text).substr(positive ? 0 : 1);
  std::uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  (void)ptr;
  // from_chars reports out of range above 2^64-1, e.g. 18446744073709551616, which then becomes a
  // BigInteger.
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

// Eats the 'e' first. When ignoring, an exponent cut off by the end of text is an invalid number;
// when reading, it is an EOF error.
bool Lexer::scan_exponent(bool ignoring) {
  eat();
  if (peek_or_null() == '+' || peek_or_null() == '-') eat();
  const int c = next();
  if (c < 0) return error(ignoring ? Code::InvalidNumber : Code::EofWhileParsingValue);
  if (c < '0' || c > '9') return error(Code::InvalidNumber);
  while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
  return true;
}

// Skips fractions and exponents too, checking their form without converting or range checking, so
// huge numbers pass.
bool Lexer::ignore_integer() {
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

// Reads the offending value in full to name it, e.g. a string where a boolean was wanted gives
// invalid type: string "x", expected a boolean. Arrays and objects are named "sequence" or "map"
// without being consumed. The position is stamped after the value.
bool Lexer::peek_invalid_type(std::string_view expected) {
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
  // invalid_type's false is discarded here; the function always fails.
  invalid_type(found, expected);
  fix_position();
  return false;
}

// Ends every failed typed read: stamps the position, then makes this value's path the reported one
// if none was yet.
bool Lexer::value_failed() {
  fix_position();
  trigger();
  return false;
}

bool Lexer::read_string(std::string& out) {
  const int c = skip_whitespace();
  // The comma operator discards peek_error's result and returns value_failed's false.
  if (c < 0) return peek_error(Code::EofWhileParsingValue), value_failed();
  if (c != '"') return peek_invalid_type("a string"), value_failed();
  eat();
  if (!parse_str(out)) return value_failed();
  return true;
}

bool Lexer::read_bool(bool& out) {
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

// range supplies the bounds and the name used in messages. Unsigned values are checked only
// against max, Signed (never positive) only against min. Example: 300 read with kU8 gives invalid
// value: integer `300`, expected followed by the range name; 2.0 gives invalid type: floating
// point `2.0`.
template <class T>
bool Lexer::read_integer(const IntRange& range, T& out) {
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

bool Lexer::invalid_value(const std::string& integer, const IntRange& range) {
  return custom(fmt::format("invalid value: integer `{}`, expected {}", integer, range.name));
}

// out is set in both cases: to the read string when present, otherwise to empty.
bool Lexer::read_opt_string(std::optional<std::string>& out) {
  bool present = false;
  std::string value;
  if (!read_optional(present, [&] { return read_string(value); })) return false;
  out = present ? std::optional<std::string>(std::move(value)) : std::nullopt;
  return true;
}

bool Lexer::read_opt_i64(std::optional<std::int64_t>& out) {
  bool present = false;
  std::int64_t value = 0;
  if (!read_optional(present, [&] { return read_integer(kI64, value); })) return false;
  out = present ? std::optional<std::int64_t>(value) : std::nullopt;
  return true;
}

// first says whether a comma is still needed. At ']' this sets has to false without eating it,
// leaving it for end_seq. "[1,]" gives "trailing comma" and "[1 2]" gives "expected `,` or `]`".
bool Lexer::next_element(bool& first, bool& has) {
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

// A comma here decides between trailing comma (followed by ']') and trailing characters.
bool Lexer::end_seq() {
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

// Any comma at this point is reported as a trailing comma.
bool Lexer::end_map() {
  const int c = skip_whitespace();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return peek_error(Code::TrailingComma);
  if (c < 0) return peek_error(Code::EofWhileParsingObject);
  return peek_error(Code::TrailingCharacters);
}

bool Lexer::read_bytes(std::optional<std::vector<std::uint8_t>>& out) {
  bool present = false;
  std::vector<std::uint8_t> bytes;
  if (!read_optional(present, [&] { return read_byte_list(bytes); })) return false;
  out = present ? std::optional<std::vector<std::uint8_t>>(std::move(bytes)) : std::nullopt;
  return true;
}

// Each element's index is pushed onto path_ while it is read, so a failing byte reports a path
// ending in e.g. "[3]".
bool Lexer::read_byte_list(std::vector<std::uint8_t>& bytes) {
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
    // The segment is popped whether or not the read worked; on failure value_failed has already
    // copied the path.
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

bool Lexer::visitor_failed() {
  saved_ = failure_;
  return false;
}

// Running out of text is an EOF error for objects; any other character is "expected `:`".
bool Lexer::parse_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return peek_error(Code::EofWhileParsingObject);
  return peek_error(Code::ExpectedColon);
}

// Skips any value without recursion: frames is an explicit stack of open '[' and '{' bytes, so
// nesting depth does not grow the call stack. After each scalar or opening bracket, it closes
// every container that ends there, then reads the next key and colon when inside an object.
bool Lexer::ignore_value() {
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

    // Just after an opening bracket a comma is refused but a closer is allowed; after a finished
    // element either is allowed.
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
      // Example "[[1]]": after 1, the inner frame closes, the outer is popped, and its ']' closes
      // it too, then the empty stack returns true.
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
      // A container just opened and not closed at once: go on to read its first element, or its
      // first key for an object.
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
    // The frame goes back on the stack while its element is read; the next pass pops it again.
    frames.push_back(frame);
  }
}

// read_integer is defined only in this file, so these three target types are the only ones that
// link.
template bool Lexer::read_integer(const IntRange&, std::int64_t&);
template bool Lexer::read_integer(const IntRange&, std::uint32_t&);
template bool Lexer::read_integer(const IntRange&, std::uint8_t&);

}  // namespace zembrit::strict_json
