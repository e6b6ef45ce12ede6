#pragma once
// The lexical layer of the strict JSON reader: bytes, strings, numbers, literals, lists, skipped
// values, and the failures with their texts, positions and paths. The record layer
// (record_reader.cpp) builds on it and reads the described records field by field.
//
// A failure names the path of the failing value (keys joined by ".", array elements as "[i]"),
// the reason, and the position where it was noticed. Positions are 1-based line and byte column;
// "position" is the last byte consumed, "peek position" the next byte to be read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/json_error.h"

namespace zembrit::strict_json {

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

// The integer types of the fields, with the names the failure texts use.
struct IntRange {
  std::string_view name;
  std::int64_t min;
  std::uint64_t max;
};
inline constexpr IntRange kI64{"i64", std::numeric_limits<std::int64_t>::min(),
                        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())};
inline constexpr IntRange kU32{"u32", 0, std::numeric_limits<std::uint32_t>::max()};
inline constexpr IntRange kU8{"u8", 0, 255};

class Lexer {
 public:
  explicit Lexer(std::string_view text);

 protected:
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

  Position position_of_index(std::size_t i) const;
  Position position() const { return position_of_index(index_); }
  Position peek_position() const { return position_of_index(std::min(s_.size(), index_ + 1)); }

  bool fail_at(Code code, Position p);
  bool error(Code code) { return fail_at(code, position()); }
  bool peek_error(Code code) { return fail_at(code, peek_position()); }
  bool custom(std::string message);
  // Whether the text nests too deep and the read got that far (or to its end) without failing.
  bool went_too_deep(bool ok) const { return too_deep_at_ && (ok || index_ > *too_deep_at_); }
  // At the bracket that opens one level too many.
  JsonError depth_error();

  // A failure without a position takes the position of the last byte consumed.
  void fix_position();
  // Records the path of the value being read, unless a deeper value already did.
  void trigger();
  bool invalid_type(const std::string& found, std::string_view expected);

  JsonError make_error() const;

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

  bool parse_ident(std::string_view rest);

  // ---- strings (the opening quote is already consumed) -----------------------------------
  bool decode_hex_escape(std::uint32_t& n);

  bool parse_escape(std::string& out);

  bool parse_str(std::string& out);

  // Skips a string without keeping or checking its text (used for skipped values).
  bool ignore_str();

  // ---- numbers ---------------------------------------------------------------------------
  // Scans a number whose sign (if any) is already consumed; `begin` is where its text starts.
  bool scan_number(bool positive, std::size_t begin, Number& n);

  // After 'e' or 'E' (not yet consumed).
  bool scan_exponent(bool ignoring);

  // Validates a number without converting it (used for skipped values); the sign is consumed.
  bool ignore_integer();

  // ---- mismatches ------------------------------------------------------------------------
  // Reads the unexpected value and fails with "invalid type: <found>, expected <expected>".
  bool peek_invalid_type(std::string_view expected);

  // ---- scalar values ---------------------------------------------------------------------
  // Each reader is one value: on failure it fixes the position and records the path.
  bool value_failed();

  bool read_string(std::string& out);

  bool read_bool(bool& out);

  template <class T>
  bool read_integer(const IntRange& range, T& out);

  bool invalid_value(const std::string& integer, const IntRange& range);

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

  bool read_opt_string(std::optional<std::string>& out);

  bool read_opt_i64(std::optional<std::int64_t>& out);

  // ---- lists -----------------------------------------------------------------------------
  // One step of a list: true with `has` set when an element follows (and the reader stands at
  // it), true with `has` unset at the closing bracket (not consumed).
  bool next_element(bool& first, bool& has);

  bool end_seq();

  bool end_map();

  // The bytes of a document: null, or a list of integers 0..255.
  bool read_bytes(std::optional<std::vector<std::uint8_t>>& out);

  bool read_byte_list(std::vector<std::uint8_t>& bytes);

  // Keeps the visitor's failure while the closing bracket is still looked at.
  bool visitor_failed();

  bool parse_colon();

  // Skips any JSON value without recursion, so no depth of nesting can exhaust the stack.
  bool ignore_value();


  std::string_view s_;
  std::optional<std::size_t> too_deep_at_;
  std::size_t index_ = 0;
  Failure failure_;
  Failure saved_;
  std::vector<Segment> path_;
  std::vector<Segment> failure_path_;
  bool path_set_ = false;
};

}  // namespace zembrit::strict_json
