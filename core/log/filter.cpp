/*
 * Parses directive text such as "zembrit::db=debug" into target-and-level pairs and decides from
 * them whether an event passes. parse_level and parse_directive turn text into Directive values,
 * and Filter::add stores them so that each target appears only once. enabled first checks the
 * cached most verbose level, then asks level_for for the longest matching target. for_program adds
 * the environment entries first, then a catch-all "debug", then Off for each silenced library
 * target; an added directive replaces any earlier one with the same target.
 */
#include "log/filter.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace zembrit::log {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::none_of(t.begin(), t.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '=' || c == ',';
  });
}

}  // namespace

// The whitespace is trimmed, then the text is matched case-insensitively against names and digits,
// so " WARN " and "2" both give Warn.
std::optional<Level> parse_level(std::string_view text) {
  text = trim(text);
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
      {"5", Level::Trace},     {"4", Level::Debug},     {"3", Level::Info},
      {"2", Level::Warn},      {"1", Level::Error},     {"0", Level::Off}};
  for (const auto& [name, level] : kNames)
    if (iequals(text, name)) return level;
  return std::nullopt;
}

std::optional<Directive> parse_directive(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  auto eq = text.find('=');
  // Without '=', the text is tried as a bare level first ("debug" sets the empty target);
  // otherwise it becomes a target enabled at Trace.
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(text)) return Directive{"", *level};
    if (!valid_target(text)) return std::nullopt;
    return Directive{std::string(text), Level::Trace};
  }
  auto target = trim(text.substr(0, eq));
  auto level = parse_level(text.substr(eq + 1));
  // An entry like "a[span]=info" fails here because of '[', so it is skipped.
  if (!level || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

bool target_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // The "::" check makes "a" match "a::b" but not "ab".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

void Filter::add(Directive directive) {
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.target == directive.target; });
  if (same != directives_.end())
    *same = std::move(directive);
  else
    directives_.push_back(std::move(directive));
  // The minimum is recomputed over all directives because a replaced directive may have held the
  // old minimum.
  most_verbose_ = Level::Off;
  for (const auto& d : directives_) most_verbose_ = std::min(most_verbose_, d.level);
}

std::size_t Filter::add_directives(std::string_view list) {
  std::size_t skipped = 0;
  while (true) {
    auto comma = list.find(',');
    auto entry = list.substr(0, comma);
    if (auto d = parse_directive(entry))
      add(std::move(*d));
    else if (!trim(entry).empty())
      ++skipped;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return skipped;
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target_matches(d.target, target)) continue;
    // Two different targets of the same length cannot both match, so the longest match is unique;
    // the empty target matches with length 0 and serves as the fallback.
    if (!best || d.target.size() > best->target.size()) best = &d;
  }
  return best ? best->level : Level::Off;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Anything less verbose than every directive still reaches level_for.
  if (level == Level::Off || level < most_verbose_) return false;
  return level >= level_for(target);
}

Filter Filter::for_program(std::string_view env_directives) {
  Filter f;
  f.add_directives(env_directives);
  f.add(Directive{"", Level::Debug});
  for (auto target : kSilencedTargets) f.add(Directive{std::string(target), Level::Off});
  return f;
}

Filter Filter::from_environment() {
  // getenv may return null; the const char* overload turns that into an empty list.
  return for_program(std::getenv(std::string(kFilterEnv).c_str()));
}

}  // namespace zembrit::log
