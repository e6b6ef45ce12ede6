#include "log/line_format.h"

#include <fmt/format.h>

#ifndef ZEMBRIT_SOURCE_ROOT
#define ZEMBRIT_SOURCE_ROOT ""
#endif

namespace zembrit::log {

namespace {

// One event is one line: control characters of messages and fields are written as escapes, so
// text from outside (a document path, a job name) cannot start a forged line.
void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", u);
    }
  }
}

void append_fields(std::string& out, const std::vector<Field>& fields, std::string_view first_sep) {
  std::string_view sep = first_sep;
  for (const auto& f : fields) {
    out += sep;
    append_escaped(out, f.name);
    out += '=';
    append_escaped(out, f.value);
    sep = " ";
  }
}

}  // namespace

std::string_view source_relative(std::string_view file) {
  constexpr std::string_view root = ZEMBRIT_SOURCE_ROOT;
  if (!root.empty() && file.starts_with(root)) {
    file.remove_prefix(root.size());
    while (file.starts_with('/')) file.remove_prefix(1);
  }
  return file;
}

std::string format_line(const Record& r, Clock::time_point time) {
  std::string out = rfc3339_micros_z(time);
  fmt::format_to(std::back_inserter(out), " {:>5} ThreadId({:02}) ", level_name(r.level), r.thread);
  for (std::size_t i = 0; i < r.spans.size(); ++i) {
    out += r.spans[i];
    if (i < r.span_fields.size() && !r.span_fields[i].empty()) {
      out += '{';
      append_fields(out, r.span_fields[i], "");
      out += '}';
    }
    out += ':';
  }
  if (!r.spans.empty()) out += ' ';
  if (!r.target.empty()) {
    out += r.target;
    out += ": ";
  }
  if (r.file && *r.file) {
    out += source_relative(r.file);
    fmt::format_to(std::back_inserter(out), ":{}: ", r.line);
  }
  append_escaped(out, r.message);
  append_fields(out, r.fields, r.message.empty() ? "" : " ");
  return out;
}

}  // namespace zembrit::log
