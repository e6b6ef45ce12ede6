/*
 * Parses, prints and orders semantic versions. parse_version splits off build metadata at the
 * first '+' and then a pre-release at the first '-'. It validates both identifier lists and reads
 * the three core numbers strictly; loose_version reads the same three numbers forgivingly. compare
 * orders by the core numbers, then compare_pre, then compare_build, each of which walks
 * dot-separated identifiers in pairs. All helpers share split, which keeps empty parts so that
 * empty identifiers get rejected.
 */
#include "updater/version.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace zembrit::updater {
namespace {

bool all_digits(std::string_view s) {
  // Empty text is not numeric, so an empty identifier never takes the numeric branch.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Keeps empty parts: "a..b" gives "a", "", "b", and "" gives one empty part, which
// identifier_chars then rejects.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Empty text, non-digits and leading zeros such as "01" are rejected before conversion. from_chars
// can then only report overflow, as for "99999999999999999999", which exceeds 2^64-1.
Result<std::uint64_t> number(std::string_view part, std::string_view what) {
  if (part.empty()) return std::unexpected(Error{fmt::format("empty string, expected a {} number", what)});
  if (!all_digits(part)) return std::unexpected(Error{fmt::format("unexpected character in {} number", what)});
  if (part.size() > 1 && part[0] == '0')
    return std::unexpected(Error{fmt::format("invalid leading zero in {} number", what)});
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || ptr != part.data() + part.size())
    return std::unexpected(Error{fmt::format("value of {} number exceeds u64::MAX", what)});
  return value;
}

// pre selects the pre-release rules, under which a purely numeric identifier may not start with 0
// ("01"); build metadata allows it.
Result<> identifiers(std::string_view text, bool pre) {
  for (std::string_view id : split(text, '.')) {
    if (!identifier_chars(id))
      return std::unexpected(Error{pre ? "invalid pre-release identifier" : "invalid build metadata identifier"});
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0')
      return std::unexpected(Error{"invalid leading zero in pre-release identifier"});
  }
  return {};
}

// At least one character is kept, so "000" becomes "0".
std::string_view strip_zeros(std::string_view s) {
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  return s;
}

// Numeric identifiers of any length by value.
std::strong_ordering numeric(std::string_view a, std::string_view b) {
  // After stripping, the longer digit string is the larger number, and strings of equal length
  // compare by character, so numbers of any length work without conversion. For example, "007"
  // against "10" is 1 digit against 2, which gives less.
  a = strip_zeros(a);
  b = strip_zeros(b);
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  // An empty pre-release ranks above any non-empty one because true <=> false is greater, so 1.0.0
  // > 1.0.0-rc.
  if (a.empty() || b.empty()) return a.empty() <=> b.empty();  // none is higher
  const auto xs = split(a, '.'), ys = split(b, '.');
  for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
    // A numeric identifier ranks below an alphanumeric one; two alphanumeric identifiers compare
    // in ASCII order.
    const bool dx = all_digits(xs[i]), dy = all_digits(ys[i]);
    std::strong_ordering o = std::strong_ordering::equal;
    if (dx && dy) o = numeric(xs[i], ys[i]);
    else if (dx != dy) o = dx ? std::strong_ordering::less : std::strong_ordering::greater;
    else o = xs[i].compare(ys[i]) <=> 0;
    if (o != 0) return o;
  }
  // When all shared identifiers are equal, the longer list is higher, so alpha < alpha.1.
  return xs.size() <=> ys.size();
}

std::strong_ordering compare_build(std::string_view a, std::string_view b) {
  // Unlike a pre-release, missing build metadata ranks lowest: 1.0.0 < 1.0.0+b.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? std::strong_ordering::equal
                                                              : (a.empty() ? std::strong_ordering::less
                                                                           : std::strong_ordering::greater);
  const auto xs = split(a, '.'), ys = split(b, '.');
  for (std::size_t i = 0; i < std::min(xs.size(), ys.size()); ++i) {
    const bool dx = all_digits(xs[i]), dy = all_digits(ys[i]);
    std::strong_ordering o = std::strong_ordering::equal;
    if (dx && dy) {
      o = numeric(xs[i], ys[i]);
      if (o == 0) o = xs[i].size() <=> ys[i].size();  // more leading zeros is higher
    } else if (dx != dy) {
      o = dx ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      o = xs[i].compare(ys[i]) <=> 0;
    }
    if (o != 0) return o;
  }
  return xs.size() <=> ys.size();
}

}  // namespace

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return std::unexpected(Error{"empty string, expected a semver version"});
  Version v;
  std::string_view core = text;
  // Build metadata is split off first, so a '-' inside it, as in "1.0.0+a-b", is not taken for a
  // pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    ZEMBRIT_TRY(identifiers(v.build, false));
  }
  // The first '-' of what remains starts the pre-release, which may itself contain '-':
  // "1.0.0-a-b" has pre "a-b".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    ZEMBRIT_TRY(identifiers(v.pre, true));
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3)
    return std::unexpected(Error{parts.size() < 3 ? "unexpected end of input while parsing version"
                                                  : "unexpected character after patch version number"});
  v.major = ZEMBRIT_TRY(number(parts[0], "major"));
  v.minor = ZEMBRIT_TRY(number(parts[1], "minor"));
  v.patch = ZEMBRIT_TRY(number(parts[2], "patch"));
  return v;
}

Version loose_version(std::string_view text) {
  const auto parts = split(text, '.');
  std::uint64_t values[3] = {0, 0, 0};
  // Parts after the third are ignored, and missing ones stay 0.
  for (std::size_t i = 0; i < 3 && i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (!p.empty() && p[0] == '+') p.remove_prefix(1);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // A part that is empty, not all digits or too large for u64 reads as 0. from_chars into an
    // unsigned type rejects a '-', so "-2" also gives 0.
    values[i] = (!p.empty() && ec == std::errc{} && ptr == p.data() + p.size()) ? value : 0;
  }
  return Version{values[0], values[1], values[2], {}, {}};
}

// Fields are compared in precedence order, and the first difference decides.
std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto o = a.major <=> b.major; o != 0) return o;
  if (auto o = a.minor <=> b.minor; o != 0) return o;
  if (auto o = a.patch <=> b.patch; o != 0) return o;
  if (auto o = compare_pre(a.pre, b.pre); o != 0) return o;
  return compare_build(a.build, b.build);
}

}  // namespace zembrit::updater
