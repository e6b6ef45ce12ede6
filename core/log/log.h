#pragma once
// Structured logging: levels, a target per module, RAII spans, fmt-style messages.
//
//   #include "database/log_target.h"   // kTarget = "zembrit::database", one header per module
//   log::debug(kTarget, "Found {} Windows printers", n);
//   log::Span span{"on_created", {{"id", "42"}}};
//
//   log::event(log::Level::Info, kTarget, {{"id", "42"}}, "Saved {}", name);   // message + fields
//
// Lines are formatted on the calling thread and handed to the installed sinks (the daily file
// writer in the program, a capture sink in tests). Nothing is written before a sink is installed.
// Until a filter is installed (log::set_filter, see log/filter.h) every level of every target
// passes; the program installs the filter built from ZEMBRIT_LOG at start-up.
//
//   auto file = log::start_daily_log(logs_dir);   // log/daily_file.h: file sink + filter
// The line format is in log/line_format.h, the filter directives in log/filter.h; tests capture
// events with tests/support/log_capture.h.

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zembrit::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

struct Field {
  std::string name;
  std::string value;
};

// One log event as the sinks receive it.
struct Record {
  Level level;
  std::string_view target;
  std::string message;
  std::vector<Field> fields;
  std::vector<std::string> spans;  // names of the enclosing spans, outermost first
  const char* file = "";
  unsigned line = 0;
  // Fields of each enclosing span, parallel to `spans`.
  std::vector<std::vector<Field>> span_fields = {};
  // Small process-wide number of the emitting thread (1 for the first thread that logs).
  std::uint32_t thread = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Process-wide destination. `enabled` asks the installed filter; `emit` passes the record on.
bool enabled(Level level, std::string_view target);
void emit(Record record);
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

// A format string that remembers where the call was made.
template <class... Args>
struct FormatAt {
  fmt::format_string<Args...> format;
  std::source_location where;
  template <class S>
  consteval FormatAt(const S& s, std::source_location loc = std::source_location::current())
      : format(s), where(loc) {}
};

template <class... Args>
void write(Level level, std::string_view target, FormatAt<std::type_identity_t<Args>...> f,
           Args&&... args) {
  if (!enabled(level, target)) return;
  Record r{level, target, fmt::format(f.format, std::forward<Args>(args)...), {}, {},
           f.where.file_name(), static_cast<unsigned>(f.where.line())};
  emit(std::move(r));
}

template <class... Args>
void trace(std::string_view target, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  write<Args...>(Level::Trace, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  write<Args...>(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  write<Args...>(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  write<Args...>(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(std::string_view target, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  write<Args...>(Level::Error, target, f, std::forward<Args>(args)...);
}

// Messages with structured fields: "message name=value ...".
//   log::event(Level::Info, kTarget, {{"id", "42"}}, "Job {} done", name);
template <class... Args>
void event(Level level, std::string_view target, std::vector<Field> fields,
           FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  Record r{level, target, fmt::format(f.format, std::forward<Args>(args)...), std::move(fields), {},
           f.where.file_name(), static_cast<unsigned>(f.where.line())};
  emit(std::move(r));
}

// The number that log lines show for the calling thread.
std::uint32_t current_thread_number();

// A named span for the current thread; log lines inside it carry its name (and fields).
// Spans are a per-thread stack: keep a Span on one thread; inside a coroutine, do not hold it
// across a co_await that may let other work run on the thread.
class Span {
 public:
  explicit Span(std::string name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::string name_;
  std::uint64_t id_ = 0;
};

}  // namespace zembrit::log
