/*
 * Parses log-filter directives and decides whether an event passes. add_list splits a list on
 * commas and hands each piece to parse_directive. add keeps one directive per target, newest last.
 * enabled looks for the longest directive target that begins the event target.
 */
#include "log_filter.h"

#include <algorithm>
#include <cctype>

namespace zembrit::relauncher {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

std::optional<LevelFilter> parse_level(std::string_view text) {
  const std::string name = lower(text);
  if (name == "trace") return LevelFilter::Trace;
  if (name == "debug") return LevelFilter::Debug;
  if (name == "info") return LevelFilter::Info;
  if (name == "warn") return LevelFilter::Warn;
  if (name == "error") return LevelFilter::Error;
  if (name == "off") return LevelFilter::Off;
  return std::nullopt;
}

// Empty targets and ones holding spaces or brackets, such as "bad target" or "[span]", are
// rejected.
bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  // Reached only for a value outside the named levels.
  return "INFO";
}

std::optional<LogFilter::Directive> LogFilter::parse_directive(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    // A level word is never read as a target: "info" sets the level for every target, while any
    // other bare word admits everything from that target.
    if (auto level = parse_level(text)) return Directive{"", *level};
    if (!valid_target(text)) return std::nullopt;
    return Directive{std::string(text), LevelFilter::Trace};
  }
  std::string_view target = trim(text.substr(0, equals));
  auto level = parse_level(trim(text.substr(equals + 1)));
  // "=info" fails here on its empty target, "zembrit_relauncher=loud" on its level.
  if (!level || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

void LogFilter::add_list(std::string_view list) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // substr with npos takes the rest; blank pieces trim to empty and are dropped.
    if (auto directive = parse_directive(list.substr(0, comma))) add(std::move(*directive));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

void LogFilter::add(Directive directive) {
  // Erasing first makes a later directive for the same target replace the earlier one.
  std::erase_if(directives_, [&](const Directive& d) { return d.target == directive.target; });
  directives_.push_back(std::move(directive));
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // With best at Debug (1), Info (2) passes and Trace (0) does not; with no match nothing passes.
  return best != nullptr && best->max != LevelFilter::Off &&
         static_cast<int>(level) >= static_cast<int>(best->max);
}

}  // namespace zembrit::relauncher
