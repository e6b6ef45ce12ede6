/*
 * Checks format_line's exact text for fixed Records and times, and source_relative. It then drives
 * the logging calls through LogCapture to cover spans, thread numbers, the installed filter and
 * enabled while no sink exists.
 */
#include "log/line_format.h"

#include <gtest/gtest.h>

#include <thread>

#include "log/filter.h"
#include "tests/support/log_capture.h"

namespace zembrit::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "zembrit::test";

// Builds a Clock time point from a civil day plus an offset since midnight, cast to Clock's own
// duration.
Clock::time_point at(sys_days day, microseconds since_midnight) {
  return time_point_cast<Clock::time_point::duration>(day + since_midnight);
}

TEST(LineFormat, Table) {
  auto t = at(2025y / 3 / 7, 10h + 4min + 5s + 123456us);
  struct Case {
    Record record;
    std::string want;
  };
  // Record fields in order: level, target, message, fields, spans, file, line, span_fields,
  // thread. An empty file drops the place. The thread is padded to two digits, so 100 prints in
  // full. An empty message puts no space before the fields. An empty span_fields entry shows the
  // span name alone.
  const Case cases[] = {
      {Record{Level::Info, "zembrit::database", "Found 2 Windows printers", {}, {}, "core/db.cpp", 42,
              {}, 3},
       "2025-03-07T10:04:05.123456Z  INFO ThreadId(03) zembrit::database: core/db.cpp:42: Found 2 "
       "Windows printers"},
      {Record{Level::Warn, "zembrit::ops", "slow", {{"elapsed", "1.5s"}}, {}, "", 0, {}, 12},
       "2025-03-07T10:04:05.123456Z  WARN ThreadId(12) zembrit::ops: slow elapsed=1.5s"},
      {Record{Level::Error, "zembrit::executor", "Hook failed", {}, {"job", "on_created"}, "x.cpp", 7,
              {{}, {{"id", "42"}}}, 1},
       "2025-03-07T10:04:05.123456Z ERROR ThreadId(01) job:on_created{id=42}: zembrit::executor: "
       "x.cpp:7: Hook failed"},
      {Record{Level::Trace, "t", "", {{"a", "1"}, {"b", "2"}}, {}, "f.cpp", 1, {}, 100},
       "2025-03-07T10:04:05.123456Z TRACE ThreadId(100) t: f.cpp:1: a=1 b=2"},
      // Text from outside cannot start a line of its own.
      {Record{Level::Debug, "t", "path: /tmp/x\n2025-03-07T00:00:00Z ERROR forged\r\t\x1b\x7f \\ ok",
              {{"name", "a\nb"}}, {}, "", 0, {}, 1},
       "2025-03-07T10:04:05.123456Z DEBUG ThreadId(01) t: path: /tmp/x\\n2025-03-07T00:00:00Z ERROR "
       "forged\\r\\t\\x1b\\x7f \\ ok name=a\\nb"},
  };
  // The escape case expects \n, \r and \t as letter escapes, 0x1b and 0x7f as \x hex, and a plain
  // backslash left as it is.
  for (const auto& c : cases) EXPECT_EQ(format_line(c.record, t), c.want);
}

// append_time caches each thread's text up to the second. The times jump forward and back and
// repeat, so a stale cache would show: 10:04:06.999999 followed by 10:04:05.000007 must print :05
// again.
TEST(LineFormat, EachLineHasItsOwnTime) {
  // One thread, times in and out of order across seconds, days and years.
  const Record r{Level::Info, "t", "m", {}, {}, "", 0, {}, 1};
  const struct {
    Clock::time_point time;
    std::string_view want;
  } cases[] = {
      {at(2025y / 3 / 7, 10h + 4min + 5s + 123456us), "2025-03-07T10:04:05.123456Z"},
      {at(2025y / 3 / 7, 10h + 4min + 5s), "2025-03-07T10:04:05.000000Z"},
      {at(2025y / 3 / 7, 10h + 4min + 6s + 999999us), "2025-03-07T10:04:06.999999Z"},
      {at(2025y / 3 / 7, 10h + 4min + 5s + 7us), "2025-03-07T10:04:05.000007Z"},
      {at(2025y / 12 / 31, 23h + 59min + 59s + 1us), "2025-12-31T23:59:59.000001Z"},
      {at(2026y / 1 / 1, 0us), "2026-01-01T00:00:00.000000Z"},
      {at(2026y / 1 / 1, 0us), "2026-01-01T00:00:00.000000Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_line(r, c.time), std::string(c.want) + "  INFO ThreadId(01) t: m");
}

// A path outside the tree comes back unchanged.
TEST(LineFormat, SourceFilesAreRelativeToTheTree) {
  EXPECT_EQ(source_relative(__FILE__), "core/log/line_format_test.cpp");
  EXPECT_EQ(source_relative("/elsewhere/x.cpp"), "/elsewhere/x.cpp");
}

TEST(Logging, CallsCarryTargetPlaceSpansAndThread) {
  testing::LogCapture logs;
  {
    Span outer{"on_created", {{"id", "42"}}};
    Span inner{"fetch"};
    info(kTarget, "Fetched {} bytes", 1024);
  }
  warn(kTarget, "after");
  auto records = logs.records();
  ASSERT_EQ(records.size(), 2u) << logs.text();
  EXPECT_EQ(records[0].spans, (std::vector<std::string>{"on_created", "fetch"}));
  // The expected text uses this thread's own number, and the braces are doubled for fmt.
  EXPECT_NE(records[0].line.find(fmt::format(
                " INFO ThreadId({:02}) on_created{{id=42}}:fetch: zembrit::test: "
                "core/log/line_format_test.cpp:",
                current_thread_number())),
            std::string::npos)
      << records[0].line;
  EXPECT_TRUE(records[0].line.ends_with(": Fetched 1024 bytes"));
  EXPECT_TRUE(records[1].spans.empty());
  EXPECT_TRUE(logs.contains(Level::Warn, "zembrit::test: core/log/line_format_test.cpp:"));

  std::uint32_t other = 0;
  // The worker thread must get a different number than this one, and its event fields follow the
  // message.
  std::thread worker([&] {
    other = current_thread_number();
    event(Level::Debug, kTarget, {{"job", "7"}}, "from {}", "worker");
  });
  // Waits until the worker's line has been captured before joining and checking.
  EXPECT_TRUE(logs.wait_for(": from worker"));
  worker.join();
  EXPECT_NE(other, current_thread_number());
  EXPECT_TRUE(logs.contains(fmt::format("DEBUG ThreadId({:02}) zembrit::test", other)));
  EXPECT_TRUE(logs.contains(": from worker job=7"));
}

// With the filter set, kTarget stays at the default debug, the more specific loud target allows
// trace, and asio is silenced. clear_filter lets every level through again.
TEST(Logging, InstalledFilterDecides) {
  testing::LogCapture logs;
  set_filter(Filter::for_program("zembrit::test::loud=trace"));
  trace(kTarget, "hidden trace");
  debug(kTarget, "shown debug");
  trace("zembrit::test::loud", "shown trace");
  error("asio", "library noise");
  clear_filter();
  trace(kTarget, "trace without filter");
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"shown debug", "shown trace", "trace without filter"}));
}

// enabled is false while no sink is installed, so nothing gets formatted. Once the capture exists
// and no filter is set, every level but Off passes, Trace included.
TEST(Logging, NothingIsFormattedWithoutSinks) {
  EXPECT_FALSE(enabled(Level::Error, kTarget));
  testing::LogCapture logs;
  EXPECT_TRUE(enabled(Level::Trace, kTarget));
}

}  // namespace
}  // namespace zembrit::log
