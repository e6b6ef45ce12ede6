#pragma once
// The failure of a strict JSON read: its class and its full message text, which already ends in
// " at line L column C" and starts with the path of the failing value when it is not the body.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace zembrit {

enum class JsonErrorClass {
  Data,    // well-formed JSON whose values do not fit the record
  Syntax,  // malformed or unfinished JSON, trailing values in an array
};

struct JsonError {
  JsonErrorClass error_class = JsonErrorClass::Syntax;
  std::string message;  // full text: "[path: ]reason at line L column C"
  std::size_t line = 0;
  std::size_t column = 0;

  bool is_data() const { return error_class == JsonErrorClass::Data; }
  bool operator==(const JsonError&) const = default;
};

}  // namespace zembrit
