#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <pthread.h>

#include "log/filter.h"
#include "log/held_lines.h"
#include "log/redact.h"

namespace zembrit::log {

namespace {

using SinkList = std::vector<std::shared_ptr<Sink>>;

// Process-wide state. Never destroyed, so threads may log while the process exits.
// The hot path (enabled) reads only atomics; installing sinks and filters takes the mutex.
struct Registry {
  std::mutex mutex;
  std::atomic<std::shared_ptr<const SinkList>> sinks{std::make_shared<const SinkList>()};
  std::atomic<bool> has_sinks{false};
  std::atomic<const Filter*> filter{nullptr};
  // Every filter ever installed stays alive, so a reader never sees a freed one.
  std::vector<std::unique_ptr<const Filter>> filters;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

struct SpanEntry {
  std::uint64_t id;
  std::string name;
  std::vector<Field> fields;
};

thread_local std::vector<Record>* t_held = nullptr;
// Each thread's open spans. A thread_local with a destructor would register it at the thread's
// first span, and that registration takes the dynamic loader's lock: a thread's first request
// would wait for whatever library another thread is opening at that moment. A pthread key ends
// the stack instead, without that lock.
using SpanStack = std::vector<SpanEntry>;
thread_local SpanStack* t_spans = nullptr;

SpanStack& span_stack() {
  if (t_spans) return *t_spans;
  static const pthread_key_t key = [] {
    pthread_key_t made;
    pthread_key_create(&made, [](void* stack) { delete static_cast<SpanStack*>(stack); });
    return made;
  }();
  t_spans = new SpanStack;
  pthread_setspecific(key, t_spans);
  return *t_spans;
}
std::atomic<std::uint64_t> g_next_span{1};
std::atomic<std::uint32_t> g_next_thread{1};

// What the sinks receive is redacted: the message, the fields and the span fields.
// A text that can hold neither a URL nor too many bytes is kept as it is.
void redact(std::string& text) {
  if (text.size() <= kValueLimit && text.find(':') == std::string::npos) return;
  text = redacted(text);
}

void redact(std::vector<Field>& fields) {
  for (auto& field : fields) redact(field.value);
}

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

std::uint32_t current_thread_number() {
  thread_local const std::uint32_t number = g_next_thread.fetch_add(1, std::memory_order_relaxed);
  return number;
}

bool enabled(Level level, std::string_view target) {
  auto& reg = registry();
  if (!reg.has_sinks.load(std::memory_order_acquire)) return false;
  const Filter* f = reg.filter.load(std::memory_order_acquire);
  if (!f) return level != Level::Off;
  return f->enabled(level, target);
}

void emit(Record record) {
  if (t_held) {
    t_held->push_back(std::move(record));
    return;
  }
  auto sinks = registry().sinks.load(std::memory_order_acquire);
  if (sinks->empty()) return;
  redact(record.message);
  redact(record.fields);
  record.spans.clear();
  record.span_fields.clear();
  for (const auto& s : span_stack()) {
    record.spans.push_back(s.name);
    record.span_fields.push_back(s.fields);
  }
  record.thread = current_thread_number();
  for (const auto& s : *sinks) s->write(record);
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto next = std::make_shared<SinkList>(*reg.sinks.load());
  next->push_back(std::move(sink));
  reg.sinks.store(std::move(next));
  reg.has_sinks.store(true, std::memory_order_release);
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto next = std::make_shared<SinkList>(*reg.sinks.load());
  next->erase(std::remove(next->begin(), next->end(), sink), next->end());
  reg.has_sinks.store(!next->empty(), std::memory_order_release);
  reg.sinks.store(std::move(next));
}

void set_filter(Filter filter) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.filters.push_back(std::make_unique<const Filter>(std::move(filter)));
  reg.filter.store(reg.filters.back().get(), std::memory_order_release);
}

void clear_filter() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.filter.store(nullptr, std::memory_order_release);
}

HeldLines::HeldLines() : previous_(t_held) { t_held = &records_; }
HeldLines::~HeldLines() { t_held = previous_; }

void replay(std::vector<Record> records) {
  for (auto& record : records) emit(std::move(record));
}

Span::Span(std::string name, std::vector<Field> fields)
    : name_(std::move(name)), id_(g_next_span.fetch_add(1, std::memory_order_relaxed)) {
  redact(fields);
  span_stack().push_back(SpanEntry{id_, name_, std::move(fields)});
}

Span::~Span() {
  // Normally the innermost span; search from the back in case spans end out of order.
  SpanStack& spans = span_stack();
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    if (it->id == id_) {
      spans.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace zembrit::log
