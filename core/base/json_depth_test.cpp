/*
 * Checks too_deep_at and check on texts that stay just within, go just past or go far past the
 * nesting bound, including brackets inside strings, escapes and closers before any opener; each
 * case gives the byte offset of the opener that goes one level too deep.
 */
#include "base/json_depth.h"

#include <string>

#include <gtest/gtest.h>

namespace zembrit::json_depth {
namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// {"a":{"a":...{}...}}
std::string nested_objects(std::size_t depth) {
  std::string text;
  // For depth 3 this builds {"a":{"a":{}}}: each level but the innermost opens with five bytes, so
  // level n opens at byte 5 × (n − 1), which is 2560 for level 513.
  for (std::size_t i = 1; i < depth; ++i) text += R"({"a":)";
  text += "{}";
  text.append(depth - 1, '}');
  return text;
}

TEST(JsonDepth, CountsOpenArraysAndObjectsOutsideStrings) {
  struct Case {
    std::string label;
    std::string text;
    std::optional<std::size_t> too_deep_at;
  };
  const std::string brackets_in_strings = R"([")" + std::string(600, '[') + R"(\"{{{{"])";
  // In the escaped-backslash case the string closes at byte 4, so the arrays start at byte 5 and
  // level 513 opens at 5 + 511 = 516; leading closers never take depth below zero.
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"scalar", "42", std::nullopt},
      {"512 arrays", nested_arrays(512), std::nullopt},
      {"513 arrays", nested_arrays(513), 512},
      {"512 objects", nested_objects(512), std::nullopt},
      {"513 objects", nested_objects(513), 512 * 5},
      {"100,000 arrays", nested_arrays(100'000), 512},
      {"100,000 objects", nested_objects(100'000), 512 * 5},
      {"100,000 arrays never closed", std::string(100'000, '['), 512},
      {"siblings do not add up", "[" + std::string(1000, ' ') + "[],[],[]" + "]", std::nullopt},
      {"one long value", "[" + std::string(5000, '1') + "]", std::nullopt},
      {"brackets inside strings", brackets_in_strings, std::nullopt},
      {"escaped backslash ends the string", R"(["\\")" + nested_arrays(600) + "]", 516},
      {"unterminated string", R"([")" + std::string(600, '['), std::nullopt},
      {"closing before opening", std::string(600, ']') + nested_arrays(513), 600 + 512},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(too_deep_at(c.text), c.too_deep_at) << c.label;
    EXPECT_EQ(check(c.text).has_value(), !c.too_deep_at) << c.label;
  }
  EXPECT_EQ(check(nested_arrays(100'000)).error().message, "JSON nests deeper than 512 levels (at byte 512)");
  // With a bound of 2, the third opener, at byte 2, is the first too deep.
  EXPECT_EQ(too_deep_at(nested_arrays(3), 2), 2u);
}

}  // namespace
}  // namespace zembrit::json_depth
