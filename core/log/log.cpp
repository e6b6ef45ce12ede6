#include "log/log.h"

#include <algorithm>
#include <mutex>

namespace zembrit::log {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks;
};

Registry& registry() {
  static Registry r;
  return r;
}

thread_local std::vector<std::string> t_spans;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "";
}

bool enabled(Level, std::string_view) {
  std::lock_guard lock(registry().mutex);
  return !registry().sinks.empty();
}

void emit(Record record) {
  record.spans = t_spans;
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard lock(registry().mutex);
    sinks = registry().sinks;
  }
  for (auto& s : sinks) s->write(record);
}

void add_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(registry().mutex);
  registry().sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  std::lock_guard lock(registry().mutex);
  auto& v = registry().sinks;
  v.erase(std::remove(v.begin(), v.end(), sink), v.end());
}

Span::Span(std::string name, std::vector<Field>) : name_(std::move(name)) { t_spans.push_back(name_); }

Span::~Span() {
  if (!t_spans.empty()) t_spans.pop_back();
}

}  // namespace zembrit::log
