#include "log/line_format.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/integer.h"

namespace zembrit::log {

namespace {

// One event is one line: control characters of messages and fields are written as escapes, so
// text from outside (a document path, a job name) cannot start a forged line.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t plain = 0;  // text[plain, i) is still to be appended as it is
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", u);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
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

// rfc3339_micros_z's text; the part up to the second is made once a second on each thread.
void append_time(std::string& out, Clock::time_point time) {
  const auto second = std::chrono::floor<std::chrono::seconds>(time);
  // Plain arrays, not a std::string: a thread_local with a destructor registers it at the thread's
  // first line, under the dynamic loader's lock, and a request would wait for a module being opened.
  thread_local Clock::time_point cached_second = Clock::time_point::min();
  // "YYYY-MM-DDTHH:MM:SS.": a time point of nanoseconds spans the years 1678-2262, so always 20.
  thread_local char cached[32];
  thread_local std::size_t cached_size = 0;
  if (second != cached_second || cached_size == 0) {
    const std::string text = rfc3339_micros_z(second);
    cached_size = text.copy(cached, std::min(text.size() - 7, sizeof cached));  // without "000000Z"
    cached_second = second;
  }
  out.append(cached, cached_size);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time - second).count();
  append_decimal(out, static_cast<std::uint64_t>(micros), 6);
  out += 'Z';
}

// The level right-aligned to five characters.
std::string_view padded_level(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "  OFF";
  }
  return "     ";
}

}  // namespace

std::string format_line(const Record& r, Clock::time_point time) {
  std::string out;
  out.reserve(256);
  append_time(out, time);
  out += ' ';
  out += padded_level(r.level);
  out += " ThreadId(";
  append_decimal(out, r.thread, 2);
  out += ") ";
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
    out += ':';
    append_decimal(out, r.line, 1);
    out += ": ";
  }
  append_escaped(out, r.message);
  append_fields(out, r.fields, r.message.empty() ? "" : " ");
  return out;
}

}  // namespace zembrit::log
