/*
 * Writes floats and doubles in full decimal form, never with an exponent.
 */
#include "pdf/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zembrit::pdf {
namespace {

template <class F>
std::string plain(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[64];
  // Scientific form with no precision gives the shortest digits that read back as the same value.
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  const std::string_view sci(text, static_cast<std::size_t>(written.ptr - text));  // [-]d[.ddd]e±xx
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out;
  if (mantissa.front() == '-') {
    out = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The decimal point goes after `point` digits.
  const long point = exponent + 1;
  // For 1e-7, the digits are "1" and point is -6, which gives "0." followed by six zeros and then
  // "1".
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // For 1e20, the digits are "1" and point is 21, so twenty zeros are appended.
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // For 12.5, the text "1.25e+01" gives digits "125" and point 2, so the result is "12.5".
    const auto whole = static_cast<std::size_t>(point);
    out += digits.substr(0, whole) + "." + digits.substr(whole);
  }
  return out;
}

}  // namespace

std::string plain_number(float value) { return plain(value); }
std::string plain_number(double value) { return plain(value); }

}  // namespace zembrit::pdf
